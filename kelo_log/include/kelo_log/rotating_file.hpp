// A log file that grows by whole appended lines up to a size limit: a line
// that would take it past the limit first moves it aside to <path>.1 (the
// older ones to .2 and .3, the oldest dropped) and begins a new file. The
// manager's own log (--log-file) is written through it; `rotate` alone
// serves a file that a child process writes by itself, between its runs.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace kelo_log {

// How many moved-aside files are kept: <path>.1 (the newest) to <path>.3.
inline constexpr int kept_old_files = 3;

// Moves <path>.<keep - 1> over <path>.<keep>, and so on down to <path> over
// <path>.1, so that <path> is free; the oldest one is replaced. A missing
// file of the chain is skipped. Returns the error of the first move that
// failed, when the chain stops there.
[[nodiscard]] std::error_code rotate(const std::filesystem::path& path, int keep = kept_old_files);

// What one write came to: a failed rotation still appends the line to the
// file as it is (nothing is lost, the next line tries the rotation again);
// a failed write loses the line.
struct WriteResult {
  std::error_code rotation;
  std::error_code write;
};

// One writer at a time: the file keeps no lock, and its user writes from one
// thread (the manager logs from its only one).
class RotatingFile {
 public:
  // Opens `path` for appending, creating it with mode 0600 when missing.
  // `max_bytes` is the size a file may reach; a line longer than that gets a
  // file of its own.
  [[nodiscard]] static boost::system::result<RotatingFile, std::error_code> open(
      std::filesystem::path path, std::uintmax_t max_bytes);

  RotatingFile(RotatingFile&& other) noexcept;
  RotatingFile& operator=(RotatingFile&&) = delete;
  ~RotatingFile();

  // Appends `line` in one piece, after a rotation when the file holds
  // something and the line would take it past the limit. The size is read
  // from the file each time, so that a file truncated or appended to by
  // another program is measured as it is.
  [[nodiscard]] WriteResult write(std::string_view line);

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  RotatingFile(std::filesystem::path path, std::uintmax_t max_bytes, int fd)
      : path_(std::move(path)), max_bytes_(max_bytes), fd_(fd) {}
  [[nodiscard]] std::error_code reopen();

  std::filesystem::path path_;
  std::uintmax_t max_bytes_;
  int fd_;
};

}  // namespace kelo_log
