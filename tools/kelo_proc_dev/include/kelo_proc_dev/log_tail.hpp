// `kelo_proc_dev --logs NAME [--lines N] [--follow]`: the last lines of the
// action logs of service NAME and, with --follow, what its actions write
// next, across the rotations of their files, as `tail -F` follows a file.
// The actions and the log directory come from the running manager, or, when
// it does not answer, from its stored state; the lines of a service with
// several actions each begin with their action's name.
#pragma once

#include <kelo_proc_dev/unique_fd.hpp>

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo_proc_dev {

// The last `count` lines of `text`, each without its newline; a last line
// that has none yet counts too.
[[nodiscard]] std::vector<std::string_view> last_lines(std::string_view text, std::size_t count);

// A line of an action's output made fit for a terminal: its colour (SGR
// sequences, "ESC [ ... m") kept when `colour` says so and dropped
// otherwise, and every other control character escaped, so that what an
// action writes cannot move the cursor or retitle the terminal.
[[nodiscard]] std::string shown_line(std::string_view line, bool colour);

// One action's log file, followed: what is appended to it, and once it is
// moved aside (to .1), the rest of the old file, then the new one from its
// start; a file cut short is read again from its start. A file not there
// yet is looked for on each read.
class FollowedLog {
 public:
  explicit FollowedLog(std::filesystem::path path);

  // The last `count` lines as the file holds them now, taking lines from
  // the file moved aside before it (.1) when it holds fewer; reading goes
  // on after them.
  [[nodiscard]] std::vector<std::string> tail(std::size_t count);
  // The whole lines written since the last read; a line without its
  // newline waits for it.
  [[nodiscard]] std::vector<std::string> read_new();
  // The line still without its newline after tail(), for a reader that
  // does not wait for the rest.
  [[nodiscard]] std::string take_partial();

 private:
  // Opens the file as its name now says, at offset 0; false when absent.
  bool reopen();
  // Appends what the open file holds after the offset to `pending_`.
  void drain();

  std::filesystem::path path_;
  UniqueFd fd_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  off_t offset_ = 0;
  std::string pending_;
};

struct LogQuery {
  std::filesystem::path socket;
  std::string name;
  std::size_t lines = 10;
  bool follow = false;
  // Where the logs are when the manager cannot say (it does not answer).
  std::filesystem::path log_dir;
  // The stored state to read the service's actions from then; nothing:
  // none kept (--no-state).
  std::optional<std::filesystem::path> state_file;
};

// Prints the lines and, with follow, goes on until SIGINT or SIGTERM.
// Returns 0, 4 when no service has the name, 1 when its actions cannot be
// found (the manager does not answer and nothing is stored).
[[nodiscard]] int run_log_query(const LogQuery& query);

}  // namespace kelo_proc_dev
