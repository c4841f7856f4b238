// A log file that grows by whole lines up to a size limit: text that would
// take it past the limit is cut after the last line that fits, the file is
// moved aside to <name>.1 (the older ones to .2 and .3, the oldest dropped)
// and the rest begins a new file, so that no line is split between two
// files. The manager's own log (--log-file) and each action's output (by
// its keeper) are written through an adopted file, inside a directory held
// by its descriptor, with an opener that holds each new file to the
// manager's rules for the files it trusts.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace kelo_log {

// How many moved-aside files are kept: <name>.1 (the newest) to <name>.3.
inline constexpr int kept_old_files = 3;

// Inside `directory` (a descriptor, or AT_FDCWD for a name that is a path as
// it stands), moves <name>.<keep - 1> over <name>.<keep>, and so on down to
// <name> over <name>.1, so that <name> is free; the oldest one is replaced.
// A missing file of the chain is skipped. Returns the error of the first
// move that failed, when the chain stops there.
[[nodiscard]] std::error_code rotate(int directory, const std::string& name,
                                     int keep = kept_old_files);

// Opens <name> inside the directory for appending, creating it with mode
// 0600 when missing; a rotating file calls it for each new file it begins.
// Returns the descriptor (close-on-exec), which the file then owns.
using AppendOpener = std::function<boost::system::result<int, std::error_code>(
    int directory, const std::string& name)>;

// What one write came to: a failed rotation still appends the rest of the
// text to the file as it is (nothing is lost, the next write tries the
// rotation again, and a file already moved aside stays where it is while
// the new one cannot be opened); a failed write loses what it did not write.
struct WriteResult {
  std::error_code rotation;
  std::error_code write;
};

// One writer at a time: the file keeps no lock, and its user writes from one
// thread (the manager logs from its only one, a keeper from its only one).
class RotatingFile {
 public:
  // Opens `path` for appending, creating it with mode 0600 when missing,
  // through links as open(2) follows them, and each new file by the path
  // again: for a place whose every directory the caller trusts. `max_bytes` is the size a file
  // may reach; a line longer than that gets a file of its own.
  [[nodiscard]] static boost::system::result<RotatingFile, std::error_code> open(
      const std::filesystem::path& path, std::uintmax_t max_bytes);

  // Takes over `fd`, the file <name> inside `directory`, already open for
  // appending. Every move is made relative to the directory, which the
  // caller keeps open for as long as the file lives, and each new file is
  // opened by `open_next`, so that the caller's rules for the files it
  // trusts hold for every one.
  [[nodiscard]] static RotatingFile adopt(int fd, int directory, std::string name,
                                          std::uintmax_t max_bytes, AppendOpener open_next);

  RotatingFile(RotatingFile&& other) noexcept;
  RotatingFile& operator=(RotatingFile&&) = delete;
  ~RotatingFile();

  // Appends `text`: whole lines, of which the last may lack its newline
  // (it then counts as a line). When the text would take the file past the
  // limit, the lines that fit are written, the file is rotated, and the
  // rest goes on in the new file; into an empty file at least one line
  // goes, however long. The size is read from the file at each call, so
  // that a file truncated or appended to by another program is measured as
  // it is.
  [[nodiscard]] WriteResult write(std::string_view text);

  // The name it was opened with: a path, or a name inside its directory.
  [[nodiscard]] const std::string& name() const noexcept { return name_; }

 private:
  RotatingFile(int fd, int directory, std::string name, std::uintmax_t max_bytes,
               AppendOpener open_next)
      : fd_(fd),
        directory_(directory),
        name_(std::move(name)),
        max_bytes_(max_bytes),
        open_next_(std::move(open_next)) {}
  [[nodiscard]] std::error_code begin_new_file();

  int fd_;
  int directory_;
  std::string name_;
  std::uintmax_t max_bytes_;
  AppendOpener open_next_;
  // Moved aside, and no new file open at the name yet: the writes go on to
  // the moved file, and the next rotation only opens the new one.
  bool moved_aside_ = false;
};

}  // namespace kelo_log
