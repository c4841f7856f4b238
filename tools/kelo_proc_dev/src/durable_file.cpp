/*
 * Replaces or extends a file so that success is reported only after the data was flushed, and
 * reads one back under the trusted-file rules. Both writers take their steps through FileOps,
 * whose POSIX version works either on paths as given or, with an open directory, on names inside
 * it. Descriptors travel as plain ints here, so each early return after an open has to close its
 * own. The first step that fails ends the operation and comes back as one line of text.
 */
#include <kelo_proc_dev/durable_file.hpp>
#include <kelo_proc_dev/trusted_files.hpp>
#include <openrpc/error_text.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kelo_proc_dev {
namespace {

using boost::system::error_code;

// Reads errno, so it must run before any other call that could change it.
error_code last_error() {
  return {errno, boost::system::system_category()};
}

error_code status_of(int rc) {
  return rc == 0 ? error_code{} : last_error();
}

// One step failed: the file, the step and the system's text, in one line.
std::string step_failed(const std::filesystem::path& path, std::string_view step,
                        const error_code& error) {
  return fmt::format("{}: {}: {}", path.string(), step, openrpc::error_text(error));
}

// Writes every byte, however few each write takes.
error_code write_all(FileOps& ops, int fd, std::string_view content) {
  // Short writes are continued: 10 bytes taken as 4 and then 6 need two rounds. Empty content
  // never reaches ops.write and succeeds.
  for (std::string_view rest = content; !rest.empty();) {
    const auto written = ops.write(fd, rest);
    if (!written)
      return written.error();
    if (*written == 0)  // no progress: do not spin
      return error_code(EIO, boost::system::system_category());
    rest.remove_prefix(*written);
  }
  return {};
}

}  // namespace

// With a real directory descriptor only the last component counts: "/a/b/state" becomes "state",
// looked up in that directory whatever the path's parents now lead to.
std::filesystem::path PosixFileOps::inside(const std::filesystem::path& path) const {
  return directory_ == AT_FDCWD ? path : path.filename();
}

// O_EXCL makes an existing file or link of that name an error, so the descriptor returned is
// always for a file made by this call.
boost::system::result<int> PosixFileOps::create_new(const std::filesystem::path& path) {
  const int fd = ::openat(directory_, inside(path).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return last_error();
  return fd;
}

// Without O_CREAT a missing file is an error. O_NONBLOCK makes a FIFO that has no reader fail at
// once instead of blocking.
boost::system::result<int> PosixFileOps::open_append(const std::filesystem::path& path) {
  const int fd = ::openat(directory_, inside(path).c_str(),
                          O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return last_error();
  return fd;
}

boost::system::result<std::size_t> PosixFileOps::write(int fd, std::string_view bytes) {
  for (;;) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0)
      return static_cast<std::size_t>(n);
    // EINTR means that nothing was written yet, so the same bytes can be offered again.
    if (errno != EINTR)
      return last_error();
  }
}

error_code PosixFileOps::sync(int fd) {
  return status_of(::fsync(fd));
}

// Not repeated on EINTR: Linux has released the number by then, and a second close could hit a
// descriptor opened since.
error_code PosixFileOps::close(int fd) {
  return status_of(::close(fd));
}

error_code PosixFileOps::rename(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
  return status_of(::renameat(directory_, inside(from).c_str(), directory_, inside(to).c_str()));
}

boost::system::result<int> PosixFileOps::open_directory(const std::filesystem::path& path) {
  // Opening "." yields a separate descriptor, which the caller can close while directory_ stays
  // open.
  const int fd = directory_ == AT_FDCWD
                     ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                     : ::openat(directory_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return last_error();
  return fd;
}

error_code PosixFileOps::remove(const std::filesystem::path& path) {
  return status_of(::unlinkat(directory_, inside(path).c_str(), 0));
}

// Kept beside the target, because a rename cannot cross file systems: "state" gives "state.tmp".
std::filesystem::path temporary_path(const std::filesystem::path& path) {
  return path.string() + ".tmp";
}

boost::system::result<void, std::string> write_atomically(FileOps& ops,
                                                          const std::filesystem::path& path,
                                                          std::string_view content) {
  const auto temporary = temporary_path(path);
  const auto created = ops.create_new(temporary);
  // Returns without give_up: nothing was created here, so a file already under that name is not
  // removed.
  if (!created)
    return step_failed(path, fmt::format("create {}", temporary.string()), created.error());
  const int fd = *created;
  // `open` tells whether fd still needs closing. It is false from the close onwards, even when
  // that close failed.
  const auto give_up = [&](std::string_view step, const error_code& error, bool open) {
    if (open)
      (void)ops.close(fd);
    (void)ops.remove(temporary);
    return step_failed(path, step, error);
  };
  if (const auto error = write_all(ops, fd, content))
    return give_up("write", error, true);
  // Flushed before the rename, or a crash could leave the final name on a file whose content never
  // reached the disk.
  if (const auto error = ops.sync(fd))
    return give_up("flush", error, true);
  // close reports late write errors on some file systems.
  if (const auto error = ops.close(fd))
    return give_up("close", error, false);
  if (const auto error = ops.rename(temporary, path))
    return give_up(fmt::format("rename {} over it", temporary.string()), error, false);
  // The rename is only durable once the directory is flushed. If that
  // fails the file may already hold the new content, but the caller is told
  // that it was not stored: it claims less than it might have done.
  const auto directory = path.has_parent_path() ? path.parent_path() : ".";
  const auto dir = ops.open_directory(directory);
  // From here on give_up no longer applies, as the rename has used up the temporary name.
  if (!dir)
    return step_failed(path, "open its directory", dir.error());
  const auto synced = ops.sync(*dir);
  (void)ops.close(*dir);
  if (synced)
    return step_failed(path, "flush its directory", synced);
  return {};
}

// Extends the file in place, so after a failure part or all of the line may already be there. The
// directory is not flushed, because open_append adds no entry to it.
boost::system::result<void, std::string> append_durably(FileOps& ops,
                                                        const std::filesystem::path& path,
                                                        std::string_view line) {
  const auto failed = [&](std::string_view step, const error_code& error) {
    return step_failed(path, step, error);
  };
  const auto opened = ops.open_append(path);
  if (!opened)
    return failed("open", opened.error());
  const int fd = *opened;
  if (const auto error = write_all(ops, fd, line)) {
    (void)ops.close(fd);
    return failed("append", error);
  }
  if (const auto error = ops.sync(fd)) {
    (void)ops.close(fd);
    return failed("flush", error);
  }
  if (const auto error = ops.close(fd))
    return failed("close", error);
  return {};
}

// Three outcomes: the text, which is empty for an empty file; no value when the file does not
// exist; or an error that reads on after the file's name.
boost::system::result<std::optional<std::string>, std::string> read_own(
    int directory, const std::filesystem::path& path, std::uint64_t max_bytes) {
  const auto name = directory == AT_FDCWD ? path : path.filename();
  const auto fd = open_own_file(directory, name.string(), {O_RDONLY, max_bytes});
  if (!fd) {
    if (fd.error().missing)
      return std::optional<std::string>{};
    return {boost::system::in_place_error, "it " + fd.error().reason};
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const auto n = ::read(fd->get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return {boost::system::in_place_error,
              fmt::format("cannot read it: {}", openrpc::error_text(last_error()))};
    // Zero is the end of the file: 40000 bytes typically arrive as 16384, 16384 and 7232 before
    // it.
    if (n == 0)
      break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace kelo_proc_dev
