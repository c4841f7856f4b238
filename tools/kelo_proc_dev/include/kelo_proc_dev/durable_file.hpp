// The durable file steps under the state file: a file replaced whole, a line
// appended and flushed, a file of ours read whole. Each system call sits
// behind FileOps, so that tests can make each step fail in turn.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelo_proc_dev {

// The file-system steps of an atomic replacement. A failure is the errno
// value in the system category.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // Creates a new file (O_EXCL), owner-only, for writing.
  [[nodiscard]] virtual boost::system::result<int> create_new(
      const std::filesystem::path& path) = 0;
  // Opens an existing file for appending; never creates one.
  [[nodiscard]] virtual boost::system::result<int> open_append(
      const std::filesystem::path& path) = 0;
  // Writes some of the bytes; how many.
  [[nodiscard]] virtual boost::system::result<std::size_t> write(int fd,
                                                                 std::string_view bytes) = 0;
  [[nodiscard]] virtual boost::system::error_code sync(int fd) = 0;
  [[nodiscard]] virtual boost::system::error_code close(int fd) = 0;
  [[nodiscard]] virtual boost::system::error_code rename(const std::filesystem::path& from,
                                                         const std::filesystem::path& to) = 0;
  [[nodiscard]] virtual boost::system::result<int> open_directory(
      const std::filesystem::path& path) = 0;
  [[nodiscard]] virtual boost::system::error_code remove(const std::filesystem::path& path) = 0;
};

// The real system calls, each relative to a directory's descriptor: a path
// is taken by its file name inside that directory (AT_FDCWD: as it is).
// Nothing is opened through a symbolic link, and new files are made O_EXCL.
class PosixFileOps final : public FileOps {
 public:
  explicit PosixFileOps(int directory = AT_FDCWD) : directory_(directory) {}
  [[nodiscard]] boost::system::result<int> create_new(const std::filesystem::path& path) override;
  [[nodiscard]] boost::system::result<int> open_append(const std::filesystem::path& path) override;
  [[nodiscard]] boost::system::result<std::size_t> write(int fd, std::string_view bytes) override;
  [[nodiscard]] boost::system::error_code sync(int fd) override;
  [[nodiscard]] boost::system::error_code close(int fd) override;
  [[nodiscard]] boost::system::error_code rename(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) override;
  [[nodiscard]] boost::system::result<int> open_directory(
      const std::filesystem::path& path) override;
  [[nodiscard]] boost::system::error_code remove(const std::filesystem::path& path) override;

 private:
  [[nodiscard]] std::filesystem::path inside(const std::filesystem::path& path) const;
  int directory_;
};

// Where the temporary file of an atomic replacement of `path` is made.
[[nodiscard]] std::filesystem::path temporary_path(const std::filesystem::path& path);

// Replaces the file at `path` by `content`: a new file beside it, written
// whole, flushed, renamed over `path`, then the directory flushed. On any
// failure the new file is removed and the error names the file, the step
// and the system's text; the old file is then as it was (the rename is the
// last step that can change it).
[[nodiscard]] boost::system::result<void, std::string> write_atomically(
    FileOps& ops, const std::filesystem::path& path, std::string_view content);

// Appends `line` to the existing file at `path` and flushes it. On a
// failure the error names the file, the step and the system's text; the
// file may then end with part of the line.
[[nodiscard]] boost::system::result<void, std::string> append_durably(
    FileOps& ops, const std::filesystem::path& path, std::string_view line);

// The whole text of a file of ours inside `directory` (a trusted
// directory's descriptor, the file taken by its name; AT_FDCWD: the path as
// it is); nothing when there is none. A file that is not a regular file of
// the effective uid of at most `max_bytes` is refused before a byte is
// read; the reason reads as said of the file ("it is a FIFO, ...").
[[nodiscard]] boost::system::result<std::optional<std::string>, std::string> read_own(
    int directory, const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace kelo_proc_dev
