#include "keeper_start.hpp"

#include <kelo_proc_dev/limits.hpp>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <limits>
#include <string_view>

extern char** environ;

namespace kelo_proc_dev {
namespace {

// The highest descriptor closed by hand where close_range is missing.
constexpr int fallback_fd_limit = 4096;

[[noreturn]] void leader_failed(int report_fd, StartStage stage) {
  KeeperReport report;
  report.stage = stage;
  report.error = errno;
  [[maybe_unused]] const auto written = ::write(report_fd, &report, sizeof report);
  ::_exit(127);
}

// Runs in the main process between fork and exec: async-signal-safe calls
// only.
[[noreturn]] void become_leader(pid_t keeper, int report_fd, int output, const char* script) {
  // Bound to the keeper's death; a keeper that died before the call is
  // seen by the parent check right after it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != keeper)
    leader_failed(report_fd, StartStage::bind);
  // A session of its own: "kill 0" in a script reaches its own group, not
  // the keeper.
  ::setsid();
  restore_default_signals();
  const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (input < 0 || ::dup2(input, STDIN_FILENO) < 0)
    leader_failed(report_fd, StartStage::input);
  if (::dup2(output, STDOUT_FILENO) < 0 || ::dup2(output, STDERR_FILENO) < 0)
    leader_failed(report_fd, StartStage::output);
  // The keeper's channel and every other descriptor stay behind; the report
  // pipe closes by itself on a successful exec.
  if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = STDERR_FILENO + 1; fd < fallback_fd_limit; ++fd) {
      if (fd != report_fd)
        ::close(fd);
    }
  }
  char* const argv[] = {const_cast<char*>(script), nullptr};
  ::execve(script, argv, environ);
  leader_failed(report_fd, StartStage::exec);
}

std::optional<long long> number(const char* text, long long low, long long high) {
  const std::string_view view(text);
  long long value = 0;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc{} || end != view.data() + view.size() || value < low || value > high)
    return std::nullopt;
  return value;
}

// A name inside the log directory, never a path out of it.
bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

bool is_channel(int fd) {
  int type = 0;
  socklen_t size = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_SEQPACKET;
}

// The channel, the log file and the log directory, each open where the
// manager places them.
bool handed_over() {
  struct stat directory {};
  return is_channel(keeper_channel_fd) && ::fcntl(keeper_log_fd, F_GETFD) >= 0 &&
         ::fstat(keeper_log_directory_fd, &directory) == 0 && S_ISDIR(directory.st_mode);
}

}  // namespace

std::optional<KeeperArguments> keeper_arguments(int argc, char** argv) {
  if (argc != 7 || !handed_over())
    return std::nullopt;
  const auto stop_signal = number(argv[2], 1, NSIG - 1);
  const auto stop_limit = number(argv[3], 0, max_duration_ms);
  const auto log_limit = number(argv[4], 0, static_cast<long long>(max_action_log_max_bytes));
  if (!stop_signal || !stop_limit || !log_limit || !plain_file_name(argv[5]))
    return std::nullopt;
  KeeperArguments arguments;
  arguments.stop_signal = static_cast<int>(*stop_signal);
  arguments.stop_limit = std::chrono::milliseconds(*stop_limit);
  arguments.log_limit = *log_limit == 0 ? std::numeric_limits<std::uintmax_t>::max()
                                        : static_cast<std::uintmax_t>(*log_limit);
  arguments.log_name = argv[5];
  arguments.script = argv[6];
  return arguments;
}

boost::system::result<pid_t, KeeperReport> start_leader(const char* script, int output) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    KeeperReport failure;
    failure.error = errno;
    return {boost::system::in_place_error, failure};
  }
  const pid_t keeper = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    become_leader(keeper, report[1], output, script);
  }
  const int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    KeeperReport failure;
    failure.error = fork_error;
    return {boost::system::in_place_error, failure};
  }
  KeeperReport failure;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got != static_cast<ssize_t>(sizeof failure))
    return {boost::system::in_place_value, pid};  // the pipe closed on exec: the script runs
  int ignored = 0;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
  return {boost::system::in_place_error, failure};
}

}  // namespace kelo_proc_dev
