#include <kelo_proc_dev/state_directory.hpp>
#include <kelo_proc_dev/state_file.hpp>
#include <openrpc/error_text.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>

namespace kelo_proc_dev {
namespace {

constexpr std::string_view own_directory = "kelo_proc_dev";
// Below NAME_MAX (255), with room for the hash that ends a shortened name.
constexpr std::size_t max_directory_name = 200;

bool kept_as_it_is(char c, bool first) {
  const bool letter_or_digit =
      (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return letter_or_digit || c == ':' || c == '_' || (c == '.' && !first);
}

// FNV-1a: stable across builds and machines, which a name on disk must be.
std::uint64_t name_hash(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

}  // namespace

boost::system::result<std::filesystem::path, std::string> default_state_dir(
    const kelo_proc_sdk::Environment& environment) {
  // A relative XDG_STATE_HOME is ignored, as the base directory rules say.
  if (const auto state_home = environment("XDG_STATE_HOME");
      state_home && std::filesystem::path(*state_home).is_absolute()) {
    return {boost::system::in_place_value, std::filesystem::path(*state_home) / own_directory};
  }
  if (const auto home = environment("HOME"); home && !home->empty())
    return {boost::system::in_place_value,
            std::filesystem::path(*home) / ".local" / "state" / own_directory};
  return {boost::system::in_place_error,
          "no state directory: set HOME or XDG_STATE_HOME, or give one with --state-dir"};
}

std::string socket_directory_name(const std::filesystem::path& socket) {
  const std::string path = std::filesystem::absolute(socket).lexically_normal().string();
  std::string name;
  for (std::size_t i = path.starts_with('/') ? 1 : 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '/')
      name.push_back('-');
    else if (kept_as_it_is(c, name.empty()))
      name.push_back(c);
    else
      name += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
  }
  if (name.size() > max_directory_name)
    name = fmt::format("{}-{:016x}", name.substr(0, max_directory_name - 17), name_hash(path));
  return name;
}

ManagerFiles manager_files(const std::filesystem::path& state_dir,
                           const std::filesystem::path& socket) {
  const auto directory = state_dir / socket_directory_name(socket);
  return {directory, directory / "state.json", directory / "logs"};
}

std::filesystem::path old_state_file(const std::filesystem::path& socket) {
  return socket.string() + ".state.json";
}

boost::system::result<bool, std::string> move_old_state(int old_directory,
                                                        const std::filesystem::path& old_file,
                                                        FileOps& ops, int new_directory,
                                                        const std::filesystem::path& new_file) {
  // The snapshot first, the journal second: the order of the copies; the
  // old ones go in the other order, so that a move cut short always leaves
  // the old snapshot to show that it is not finished.
  const std::array<std::filesystem::path, 2> from{old_file, journal_path(old_file)};
  const std::array<std::filesystem::path, 2> to{new_file, journal_path(new_file)};
  std::array<std::optional<std::string>, 2> old_text, new_text;
  for (std::size_t i = 0; i < 2; ++i) {
    auto read = read_own(old_directory, from[i], max_state_file_bytes);
    if (!read) {
      return fmt::format("cannot move the state file {} to {}: {}; it is left as it is",
                         from[i].string(), to[i].string(), read.error());
    }
    old_text[i] = std::move(*read);
  }
  if (!old_text[0] && !old_text[1])
    return false;
  for (std::size_t i = 0; i < 2; ++i) {
    auto read = read_own(new_directory, to[i], max_state_file_bytes);
    if (!read)
      return fmt::format("cannot use the state file {}: {}", to[i].string(), read.error());
    new_text[i] = std::move(*read);
  }
  // A copy of the old snapshot is what a move cut short leaves; any other
  // snapshot there is a state of its own, and neither is dropped for the
  // other.
  const bool conflict = (new_text[0] && new_text[0] != old_text[0]) ||
                        (old_text[1] && new_text[1] && new_text[1] != old_text[1]);
  if (conflict) {
    return fmt::format(
        "the state is in two places: {} (where an earlier kelo_proc_dev kept it) and {}; "
        "nothing is moved: move away the one not wanted, then start kelo_proc_dev again",
        from[old_text[0] ? 0 : 1].string(), to[new_text[0] ? 0 : 1].string());
  }
  for (std::size_t i = 0; i < 2; ++i) {
    if (!old_text[i] || new_text[i] == old_text[i])
      continue;
    if (auto written = write_atomically(ops, to[i], *old_text[i]); !written)
      return fmt::format("{}; the state stays at {}", written.error(), from[i].string());
  }
  for (std::size_t i = 2; i-- > 0;) {
    if (!old_text[i])
      continue;
    const auto name = old_directory == AT_FDCWD ? from[i] : from[i].filename();
    if (::unlinkat(old_directory, name.c_str(), 0) != 0 && errno != ENOENT) {
      return fmt::format(
          "cannot remove {} once copied to {}: {}; remove it, then start "
          "kelo_proc_dev again",
          from[i].string(), to[i].string(), openrpc::errno_text());
    }
  }
  spdlog::info("moved the state from {} to {}, its place from now on (its journal beside it)",
               from[old_text[0] ? 0 : 1].string(), to[0].parent_path().string());
  return true;
}

}  // namespace kelo_proc_dev
