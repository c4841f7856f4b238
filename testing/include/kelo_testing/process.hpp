// Runs a built program as a child process for process-level tests: an exact
// environment, stdout captured, closed or broken, stderr captured, lines
// awaited with a timeout, signals sent, and an exit awaited with a timeout
// after which a hung child is killed. Nothing here blocks without a deadline.
#pragma once

#include <boost/system/result.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kelo_testing {

enum class Stream { out, err };

enum class StdoutMode {
  captured,  // a pipe read by the test
  closed,    // descriptor 1 closed when the program starts
  broken,    // a pipe whose reading end is already closed
};

struct SpawnOptions {
  std::vector<std::string> arguments{};    // after argv[0]
  std::vector<std::string> environment{};  // "NAME=value" entries, exactly these and no others
  StdoutMode stdout_mode = StdoutMode::captured;
  std::optional<std::string> argv0{};                        // default: the program's path
  std::optional<std::filesystem::path> working_directory{};  // default: the test's own
  // For a long-running child: stdin from /dev/null, stdout and stderr both
  // appended to this file (read it at any time), so that no pipe the test
  // forgets to drain can fill up and stall the child. Overrides stdout_mode;
  // output() then stays empty.
  std::optional<std::filesystem::path> output_file{};
};

// How the child ended.
struct Termination {
  std::optional<int> exit_status;  // it exited with this status
  std::optional<int> signal;       // a signal ended it
  bool timed_out = false;          // it did not end in time and was killed
};
bool operator==(const Termination& a, const Termination& b);
std::ostream& operator<<(std::ostream& out, const Termination& termination);

[[nodiscard]] Termination exited(int status);
[[nodiscard]] Termination killed_by(int signal);

using LinePredicate = std::function<bool(std::string_view line)>;

class ChildProcess {
 public:
  [[nodiscard]] static boost::system::result<ChildProcess> spawn(
      const std::filesystem::path& program, const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills a child that is still running and reaps it.
  ~ChildProcess();

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Waits until a complete line (without its newline) of `stream` satisfies
  // `accept`. False when the time runs out or the stream ends first.
  [[nodiscard]] bool wait_for_line(Stream stream, const LinePredicate& accept,
                                   std::chrono::milliseconds timeout);
  // The same for a line that contains `text`.
  [[nodiscard]] bool wait_for_line(Stream stream, std::string_view text,
                                   std::chrono::milliseconds timeout);

  // Waits until the child has a handler installed for `signal_number`
  // (read from /proc), so that a signal sent next is caught, not fatal.
  [[nodiscard]] bool wait_until_catching(int signal_number, std::chrono::milliseconds timeout);

  [[nodiscard]] bool send_signal(int signal_number);

  // Waits for the child to end and for its output to close. A child still
  // running at the deadline is killed and reported as timed out.
  [[nodiscard]] Termination wait(std::chrono::milliseconds timeout);

  // Everything read from `stream` so far.
  [[nodiscard]] const std::string& output(Stream stream) const;

 private:
  ChildProcess(pid_t pid, int out_fd, int err_fd);
  using Clock = std::chrono::steady_clock;
  // Reads what is available from the open pipes, waiting until `deadline`
  // at most; false when every pipe has closed.
  bool pump(Clock::time_point deadline);
  void reap(int wait_status);

  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};  // indexed by Stream
  std::string output_[2];
  std::optional<Termination> termination_;
};

// Everything one run produced.
struct RunResult {
  Termination termination;
  std::string out;
  std::string err;
};

// Spawns, waits for the end and collects the output. A spawn failure shows
// up as a termination without status and the reason in `err`.
[[nodiscard]] RunResult run(const std::filesystem::path& program, const SpawnOptions& options,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Splits `text` into its lines, without the newlines.
[[nodiscard]] std::vector<std::string> lines_of(std::string_view text);

}  // namespace kelo_testing
