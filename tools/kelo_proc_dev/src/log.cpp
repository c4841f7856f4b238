#include <kelo_log/journal_stream.hpp>
#include <kelo_log/logger.hpp>
#include <kelo_log/rotating_file.hpp>
#include <kelo_log/stream.hpp>
#include <kelo_proc_dev/log.hpp>
#include <kelo_proc_dev/trusted_files.hpp>
#include <openrpc/error_text.hpp>
#include <openrpc/printable.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

namespace kelo_proc_dev {
namespace {

// A line that cannot be written is reported on standard error, as the
// writer of standard output does; a rotation that fails only once until it
// works again, since every line after it would fail the same way.
kelo_log::LineWriter log_file_writer(kelo_log::RotatingFile file) {
  struct State {
    kelo_log::RotatingFile file;
    bool rotation_failed = false;
  };
  auto state = std::make_shared<State>(State{std::move(file)});
  return [state](std::string_view line) {
    const kelo_log::WriteResult result = state->file.write(line);
    if (result.rotation && !state->rotation_failed) {
      (void)kelo_log::write_whole(
          stderr,
          fmt::format("{}: cannot move the log file {} aside, so it grows on: {}\n", log_target,
                      state->file.name(), openrpc::error_text(result.rotation)));
    }
    state->rotation_failed = static_cast<bool>(result.rotation);
    if (result.write) {
      (void)kelo_log::write_whole(
          stderr, fmt::format("{}: cannot write a log line to {}: {}\n", log_target,
                              state->file.name(), openrpc::error_text(result.write)));
    }
  };
}

}  // namespace

boost::system::result<kelo_log::RotatingFile, std::string> open_log_file(
    const std::filesystem::path& path, std::uintmax_t max_bytes) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..")
    return fmt::format("cannot use the log file {}: it names a directory, not a file",
                       path.string());
  auto directory = open_private_directory(
      path.has_parent_path() ? path.parent_path() : std::filesystem::path("."),
      log_file_directory_role);
  if (!directory)
    return directory.error();
  constexpr OwnFile appended{O_WRONLY | O_APPEND | O_CREAT, std::nullopt};
  auto file = open_own_file(directory->get(), name, appended);
  if (!file)
    return fmt::format("cannot use the log file {}: it {}", path.string(), file.error().reason);
  // The opener owns the directory, and the rotating file its opener: every
  // move and every new file stays in the directory checked here, whatever
  // later happens to its path.
  auto held = std::make_shared<UniqueFd>(std::move(*directory));
  const int directory_fd = held->get();
  return kelo_log::RotatingFile::adopt(
      file->release(), directory_fd, name, max_bytes,
      [held = std::move(held), appended](
          int in, const std::string& next) -> boost::system::result<int, std::error_code> {
        auto opened = open_own_file(in, next, appended);
        if (!opened)
          return opened.error().code;
        return opened->release();
      });
}

boost::system::result<void, std::string> init_logging(
    spdlog::level::level_enum level, const std::optional<std::filesystem::path>& log_file,
    const kelo_proc_sdk::Environment& environment) {
  const std::string target(log_target);
  // Names, paths and texts in a message came from clients: escaped once for
  // every line, so that one event is one line without colour or cursor moves
  // that a client chose.
  if (log_file) {
    auto file = open_log_file(*log_file, max_log_file_bytes);
    if (!file)
      return file.error();
    spdlog::set_default_logger(kelo_log::make_logger(
        target, level, false, log_file_writer(std::move(*file)), openrpc::escape_controls));
    return {};
  }
  if (kelo_log::is_journal_stream(environment("JOURNAL_STREAM"), STDOUT_FILENO)) {
    spdlog::set_default_logger(kelo_log::make_journal_logger(
        target, level, kelo_log::standard_output_writer(target), openrpc::escape_controls));
    return {};
  }
  // Colour is for a person at a terminal: a file, nohup.out or a pipe gets
  // the plain line.
  const bool colour =
      ::isatty(STDOUT_FILENO) == 1 && kelo_log::colour_enabled(environment("NO_COLOR"));
  spdlog::set_default_logger(kelo_log::make_logger(
      target, level, colour, kelo_log::standard_output_writer(target), openrpc::escape_controls));
  return {};
}

}  // namespace kelo_proc_dev
