// An action's output on its way to its log file. The keeper gives the
// action a pipe as its standard output and error, reads it and hands what
// it reads here: every line it completes goes to the rotating log file at
// once, and an unfinished line is held back, so that the file is moved
// aside between lines and a line is not cut in two.
#pragma once

#include <kelo_log/rotating_file.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace kelo_proc_dev {

// One read of the pipe takes at most this much: few calls for a chatty
// action, little memory for a quiet one.
inline constexpr std::size_t output_read_bytes = std::size_t{64} * 1024;
// The longest unfinished line held back (or the file's limit when that is
// smaller); a longer one is written as it is, so that output without a
// newline cannot make the keeper hold ever more. What follows it may then
// go on in the next file.
inline constexpr std::size_t max_held_line_bytes = std::size_t{64} * 1024;
// An unfinished line is written anyway once the action has written nothing
// for this long, so that a prompt or a progress line shows in the log. Far
// longer than the gap between two writes of one buffered line.
inline constexpr std::chrono::milliseconds held_line_wait{1000};

class OutputPump {
 public:
  // `max_file_bytes` is the file's own limit, which bounds what is held.
  OutputPump(kelo_log::RotatingFile file, std::uint64_t max_file_bytes);

  struct Read {
    std::size_t bytes = 0;
    // Every writer closed the pipe, or reading it failed: nothing more
    // comes.
    bool ended = false;
    kelo_log::WriteResult written;
  };
  // One read of `fd`, a pipe's end that does not block, of at most `limit`
  // bytes; what they complete is written.
  [[nodiscard]] Read read_from(int fd, std::size_t limit = output_read_bytes);

  // Takes bytes the action wrote, as read_from does after reading them.
  [[nodiscard]] kelo_log::WriteResult take(std::string_view bytes);

  // Writes the unfinished line held back, if any.
  [[nodiscard]] kelo_log::WriteResult flush();

  [[nodiscard]] bool holding() const { return used_ > 0; }

 private:
  [[nodiscard]] kelo_log::WriteResult write_complete_lines();
  [[nodiscard]] kelo_log::WriteResult write_front(std::size_t count);

  kelo_log::RotatingFile file_;
  std::size_t hold_limit_;
  // What is held, then room for one whole read.
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

// Both of one result's errors kept, the first of each kind.
void merge(kelo_log::WriteResult& into, const kelo_log::WriteResult& more);

}  // namespace kelo_proc_dev
