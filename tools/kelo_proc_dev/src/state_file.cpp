#include <openrpc/json.hpp>

#include <boost/json/stream_parser.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <kelo_proc_dev/state_file.hpp>
#include <openrpc/error_text.hpp>

namespace kelo_proc_dev {
namespace {

using boost::system::error_code;

error_code last_error() {
  return {errno, boost::system::system_category()};
}

error_code status_of(int rc) {
  return rc == 0 ? error_code{} : last_error();
}

// One step of the replacement failed: the file, the step and the system's
// text, in one line.
std::string step_failed(const std::filesystem::path& path, std::string_view step,
                        const error_code& error) {
  return fmt::format("cannot store the state in {}: {}: {}", path.string(), step,
                     openrpc::error_text(error));
}

boost::system::result<std::string> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return last_error();
  std::string text;
  char buffer[16384];
  for (;;) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      const auto error = last_error();
      ::close(fd);
      return error;
    }
    if (n == 0)
      break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

boost::system::result<int> PosixFileOps::create_new(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return last_error();
  return fd;
}

boost::system::result<std::size_t> PosixFileOps::write(int fd, std::string_view bytes) {
  for (;;) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0)
      return static_cast<std::size_t>(n);
    if (errno != EINTR)
      return last_error();
  }
}

error_code PosixFileOps::sync(int fd) {
  return status_of(::fsync(fd));
}

error_code PosixFileOps::close(int fd) {
  return status_of(::close(fd));
}

error_code PosixFileOps::rename(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
  return status_of(::rename(from.c_str(), to.c_str()));
}

boost::system::result<int> PosixFileOps::open_directory(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return last_error();
  return fd;
}

error_code PosixFileOps::remove(const std::filesystem::path& path) {
  return status_of(::unlink(path.c_str()));
}

std::filesystem::path temporary_path(const std::filesystem::path& path) {
  return path.string() + ".tmp";
}

boost::system::result<void, std::string> write_atomically(FileOps& ops,
                                                          const std::filesystem::path& path,
                                                          std::string_view content) {
  const auto temporary = temporary_path(path);
  const auto created = ops.create_new(temporary);
  if (!created)
    return step_failed(path, fmt::format("create {}", temporary.string()), created.error());
  const int fd = *created;
  const auto give_up = [&](std::string_view step, const error_code& error, bool open) {
    if (open)
      (void)ops.close(fd);
    (void)ops.remove(temporary);
    return step_failed(path, step, error);
  };
  for (std::string_view rest = content; !rest.empty();) {
    const auto written = ops.write(fd, rest);
    if (!written)
      return give_up("write", written.error(), true);
    if (*written == 0)  // no progress: do not spin
      return give_up("write", error_code(EIO, boost::system::system_category()), true);
    rest.remove_prefix(*written);
  }
  if (const auto error = ops.sync(fd))
    return give_up("flush", error, true);
  // close reports late write errors on some file systems.
  if (const auto error = ops.close(fd))
    return give_up("close", error, false);
  if (const auto error = ops.rename(temporary, path))
    return give_up(fmt::format("rename {} over it", temporary.string()), error, false);
  // The rename is only durable once the directory is flushed. If that
  // fails the file may already hold the new state, but the caller is told
  // that it was not stored: it claims less than it might have done.
  const auto directory = path.has_parent_path() ? path.parent_path() : ".";
  const auto dir = ops.open_directory(directory);
  if (!dir)
    return step_failed(path, "open its directory", dir.error());
  const auto synced = ops.sync(*dir);
  (void)ops.close(*dir);
  if (synced)
    return step_failed(path, "flush its directory", synced);
  return {};
}

std::string encode_state(const StoredState& state) {
  std::string text = openrpc::to_json(state);
  text.push_back('\n');
  return text;
}

boost::system::result<StoredState, std::string> decode_state(std::string_view text) {
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  const std::size_t used = parser.write(text.data(), text.size(), ec);
  if (!ec)
    parser.finish(ec);
  if (ec) {
    return fmt::format("not valid JSON ({} at byte {} of {})", ec.message(), used, text.size());
  }
  const boost::json::value document = parser.release();
  const auto* object = document.if_object();
  if (object == nullptr)
    return std::string("not a JSON object");
  const auto* version = object->if_contains("version");
  if (version == nullptr || !version->is_int64()) {
    return std::string(R"(no integer "version" member)");
  }
  if (version->as_int64() != state_format_version) {
    return fmt::format("format version {}; this kelo_proc_dev reads version {}",
                       version->as_int64(), state_format_version);
  }
  auto state = openrpc::read_json<StoredState>(document);
  if (!state)
    return state.error().message();
  return std::move(*state);
}

boost::system::result<StoredState, std::string> StateFile::load() {
  auto text = read_whole(path_);
  if (!text) {
    if (text.error() == boost::system::errc::no_such_file_or_directory)
      return StoredState{};
    return fmt::format("cannot read it: {}", openrpc::error_text(text.error()));
  }
  auto state = decode_state(*text);
  if (state)
    saved_ = std::move(*text);
  return state;
}

void StateFile::remove_leftover() {
  const auto temporary = temporary_path(path_);
  const auto error = ops_.remove(temporary);
  if (!error) {
    spdlog::info("removed {}, left by a manager that was killed while storing its state",
                 temporary.string());
  } else if (error != boost::system::errc::no_such_file_or_directory) {
    spdlog::warn("cannot remove {}: {}", temporary.string(), openrpc::error_text(error));
  }
}

boost::system::result<void, std::string> StateFile::save(const StoredState& state) {
  std::string text = encode_state(state);
  if (saved_ && *saved_ == text)
    return {};
  saved_.reset();
  if (auto written = write_atomically(ops_, path_, text); !written)
    return written;
  saved_ = std::move(text);
  return {};
}

}  // namespace kelo_proc_dev
