#include <kelo_proc_dev/keeper.hpp>
#include <kelo_proc_dev/limits.hpp>
#include <kelo_proc_dev/output_pump.hpp>
#include <kelo_proc_dev/process_tree.hpp>
#include <kelo_proc_dev/trusted_files.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>

extern char** environ;

namespace kelo_proc_dev {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// While it kills, the keeper looks again this often for processes that a
// parent forked after the last round.
constexpr milliseconds kill_round{20};
// The highest descriptor closed by hand where close_range is missing.
constexpr int fallback_fd_limit = 4096;
// What a drain reads when the pipe cannot say how much it holds: the
// largest pipe an unprivileged process may ask for.
constexpr std::size_t fallback_drain_bytes = 1024 * 1024;

bool send_report(const KeeperReport& report) {
  return ::send(keeper_channel_fd, &report, sizeof report, MSG_NOSIGNAL) ==
         static_cast<ssize_t>(sizeof report);
}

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

// The main process's pid, or the report of why it was not started.
std::optional<KeeperReport> start_leader(const char* script, int output, pid_t& leader) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    KeeperReport failure;
    failure.error = errno;
    return failure;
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
    return failure;
  }
  KeeperReport failure;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got != static_cast<ssize_t>(sizeof failure)) {
    leader = pid;
    return std::nullopt;  // the pipe closed on exec: the script runs
  }
  int ignored = 0;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
  return failure;
}

// The wait status word of an ended child, as waitpid would fill it in.
int status_word(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return W_EXITCODE(info.si_status, 0);
    case CLD_DUMPED:
      return info.si_status | WCOREFLAG;
    default:
      return info.si_status;
  }
}

class Keeper {
 public:
  Keeper(pid_t leader, int signals, int stop_signal, milliseconds stop_limit, int output,
         OutputPump pump)
      : leader_(leader),
        signals_(signals),
        stop_signal_(stop_signal),
        stop_limit_(stop_limit),
        output_(output),
        pump_(std::move(pump)) {}

  int run() {
    for (;;) {
      // Output alone changes nothing about the processes: the tree is
      // looked at again on a signal, an order or a timeout only, so that a
      // chatty action costs a read and a write per 64 KiB.
      if (std::exchange(look_again_, false)) {
        // The main process first: the kernel hands its children to the
        // keeper before its end can be seen, so once it is seen ended, the
        // look at the others that follows misses none of them.
        const auto status = leader_reported_ ? std::nullopt : leader_status();
        const bool others = reap_others();
        if (status) {
          leader_reported_ = true;
          descendants_reported_ = others;
          // Whatever it wrote is in the pipe by now, and in the file before
          // the manager hears of its end.
          drain_output();
          if (!others)
            finish();
          report({KeeperReport::Kind::exited, leader_, *status, StartStage::keeper, 0,
                  others ? 1 : 0});
        }
        if (leader_reported_ && !others) {
          if (descendants_reported_) {
            finish();
            report({KeeperReport::Kind::empty, leader_, 0, StartStage::keeper, 0, 0});
          }
          return 0;
        }
        if (killing_) {
          (void)signal_descendants(SIGKILL);
          next_round_ = Clock::now() + kill_round;
        }
      }
      wait_for_event();
    }
  }

 private:
  void report(const KeeperReport& message) {
    if (!manager_gone_)
      (void)send_report(message);
  }

  // Each kind of trouble with the log file is told once: the next lines
  // would only repeat it.
  void note(const kelo_log::WriteResult& written) {
    const auto tell = [this](const std::error_code& error, KeeperReport::Kind kind, bool& told) {
      if (!error || told)
        return;
      told = true;
      KeeperReport trouble;
      trouble.kind = kind;
      trouble.pid = leader_;
      trouble.error = error.value();
      report(trouble);
    };
    tell(written.rotation, KeeperReport::Kind::log_not_rotated, rotation_told_);
    tell(written.write, KeeperReport::Kind::log_not_written, write_told_);
  }

  void read_output() {
    const auto read = pump_.read_from(output_);
    note(read.written);
    if (read.ended)
      close_output();
    if (read.bytes > 0)
      flush_at_ = pump_.holding() ? Clock::now() + held_line_wait : Clock::time_point::max();
  }

  // Nothing else runs: the last output is written and the main process's
  // pid released, both before the manager hears of the end, so that once
  // it is told, the files are whole and the pid is free.
  void finish() {
    drain_output();
    note(pump_.flush());
    int ignored = 0;
    ::waitpid(leader_, &ignored, WNOHANG);
  }

  // Reads what the pipe holds at this moment, and no more: a descendant
  // that keeps writing must not hold up a report.
  void drain_output() {
    if (output_ < 0)
      return;
    int held = 0;
    std::size_t left = ::ioctl(output_, FIONREAD, &held) == 0 ? static_cast<std::size_t>(held)
                                                              : fallback_drain_bytes;
    while (left > 0 && output_ >= 0) {
      const auto read = pump_.read_from(output_, std::min(left, output_read_bytes));
      note(read.written);
      if (read.ended)
        close_output();
      if (read.bytes == 0)
        return;
      left -= std::min(left, read.bytes);
    }
  }

  void close_output() {
    ::close(output_);
    output_ = -1;
  }

  // Reaps every ended child but the main process, which stays unreaped
  // while others run; true when a child other than it still runs.
  bool reap_others() {
    bool others = false;
    for (const pid_t child : own_children()) {
      if (child == leader_)
        continue;
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == 0)
        others = true;
    }
    return others;
  }

  [[nodiscard]] std::optional<int> leader_status() const {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(leader_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != leader_)
      return std::nullopt;
    return status_word(info);
  }

  // The tree ends as a stop would end it: the stop signal now, SIGKILL at
  // the limit.
  void end_tree() {
    if (ending_)
      return;
    ending_ = true;
    (void)signal_descendants(stop_signal_);
    kill_at_ = Clock::now() + stop_limit_;
  }

  void obey(const KeeperOrder& order) {
    if (order.signal == SIGKILL) {
      killing_ = true;
      return;  // the loop sends the rounds
    }
    if (order.signal > 0 && order.signal < NSIG)
      (void)signal_descendants(order.signal);
  }

  int poll_timeout() const {
    Clock::time_point next = std::min(kill_at_, flush_at_);
    if (killing_)
      next = std::min(next, next_round_);
    if (next == Clock::time_point::max())
      return -1;
    const auto left = std::chrono::ceil<milliseconds>(next - Clock::now());
    return static_cast<int>(std::max<milliseconds::rep>(left.count(), 0));
  }

  void wait_for_event() {
    pollfd watched[3] = {};
    nfds_t count = 0;
    watched[count++] = {signals_, POLLIN, 0};
    const nfds_t channel = manager_gone_ ? 0 : count;
    if (channel != 0)
      watched[count++] = {keeper_channel_fd, POLLIN, 0};
    const nfds_t output = output_ < 0 ? 0 : count;
    if (output != 0)
      watched[count++] = {output_, POLLIN, 0};
    const int ready = ::poll(watched, count, poll_timeout());
    const auto now = Clock::now();
    if (now >= kill_at_)
      killing_ = true;
    if (killing_ && now >= next_round_)
      look_again_ = true;
    if (now >= flush_at_) {
      flush_at_ = Clock::time_point::max();
      note(pump_.flush());
    }
    if (ready <= 0) {
      look_again_ = true;
      return;
    }
    if (watched[0].revents != 0) {
      look_again_ = true;
      take_signals();
    }
    if (channel != 0 && watched[channel].revents != 0) {
      look_again_ = true;
      take_orders();
    }
    if (output != 0 && watched[output].revents != 0)
      read_output();
  }

  void take_signals() {
    signalfd_siginfo info{};
    while (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      // SIGCHLD only wakes the loop, which reaps; the others (the
      // manager's death signal among them) end the tree.
      if (info.ssi_signo != SIGCHLD)
        end_tree();
    }
  }

  void take_orders() {
    for (;;) {
      KeeperOrder order;
      const auto got = ::recv(keeper_channel_fd, &order, sizeof order, MSG_DONTWAIT);
      if (got == static_cast<ssize_t>(sizeof order)) {
        obey(order);
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
      // The manager is gone (or speaks nonsense): nothing may outlive it.
      manager_gone_ = true;
      end_tree();
      return;
    }
  }

  pid_t leader_;
  int signals_;
  int stop_signal_;
  milliseconds stop_limit_;
  // The read end of the action's output pipe; -1 once every writer closed it.
  int output_;
  OutputPump pump_;
  bool look_again_ = true;
  bool leader_reported_ = false;
  bool descendants_reported_ = false;
  bool manager_gone_ = false;
  bool ending_ = false;
  bool killing_ = false;
  bool rotation_told_ = false;
  bool write_told_ = false;
  // When SIGKILL follows the stop signal; never, until the tree is ended.
  Clock::time_point kill_at_ = Clock::time_point::max();
  // When the next round of SIGKILL goes, while killing.
  Clock::time_point next_round_ = Clock::time_point::min();
  // When a held unfinished line is written anyway; never while none is.
  Clock::time_point flush_at_ = Clock::time_point::max();
};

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

// Each new log file after a rotation is held to the rules of the manager's
// own files, as the first one was when the manager opened it.
boost::system::result<int, std::error_code> open_next_log(int directory, const std::string& name) {
  auto file = open_own_file(directory, name, {O_WRONLY | O_APPEND | O_CREAT, std::nullopt});
  if (!file)
    return file.error().code;
  return file->release();
}

struct KeeperArguments {
  int stop_signal = 0;
  milliseconds stop_limit{0};
  // 0 is "never": no size is ever passed.
  std::uintmax_t log_limit = 0;
  std::string log_name;
  const char* script = nullptr;
};

std::optional<KeeperArguments> keeper_arguments(int argc, char** argv) {
  if (argc != 7)
    return std::nullopt;
  const auto stop_signal = number(argv[2], 1, NSIG - 1);
  const auto stop_limit = number(argv[3], 0, max_duration_ms);
  const auto log_limit = number(argv[4], 0, static_cast<long long>(max_action_log_max_bytes));
  if (!stop_signal || !stop_limit || !log_limit || !plain_file_name(argv[5]))
    return std::nullopt;
  KeeperArguments arguments;
  arguments.stop_signal = static_cast<int>(*stop_signal);
  arguments.stop_limit = milliseconds(*stop_limit);
  arguments.log_limit = *log_limit == 0 ? std::numeric_limits<std::uintmax_t>::max()
                                        : static_cast<std::uintmax_t>(*log_limit);
  arguments.log_name = argv[5];
  arguments.script = argv[6];
  return arguments;
}

bool is_channel(int fd) {
  int type = 0;
  socklen_t size = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_SEQPACKET;
}

}  // namespace

void restore_default_signals() {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal)
    ::sigaction(signal, &defaults, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
}

int run_keeper(int argc, char** argv) {
  const auto arguments = keeper_arguments(argc, argv);
  struct stat directory {};
  if (!arguments || !is_channel(keeper_channel_fd) || ::fcntl(keeper_log_fd, F_GETFD) < 0 ||
      ::fstat(keeper_log_directory_fd, &directory) != 0 || !S_ISDIR(directory.st_mode)) {
    std::fputs(
        "kelo_proc_dev: --keeper is the mode in which kelo_proc_dev runs each action; only the "
        "manager starts it\n",
        stderr);
    return 2;
  }
  // Shown by ps and top as what it is, not as "exe" (it runs through
  // /proc/self/exe).
  ::prctl(PR_SET_NAME, "kelo_proc_dev");
  for (const int fd : {keeper_channel_fd, keeper_log_fd, keeper_log_directory_fd})
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Blocked before anything is started, so that no child's end and no death
  // signal of the manager goes unseen.
  sigset_t watched;
  sigemptyset(&watched);
  for (const int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP})
    sigaddset(&watched, signal);
  ::sigprocmask(SIG_BLOCK, &watched, nullptr);
  const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  KeeperReport failure;
  if (signals < 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    failure.error = errno;
    (void)send_report(failure);
    return 1;
  }
  // The action writes into a pipe, so that its log file can be moved aside
  // between two of its lines. Only the keeper's end stops blocking: the
  // action waits for the keeper as it waited for the disk.
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0 || ::fcntl(output[0], F_SETFL, O_NONBLOCK) != 0) {
    failure.stage = StartStage::output;
    failure.error = errno;
    (void)send_report(failure);
    return 1;
  }
  pid_t leader = 0;
  const auto failed = start_leader(arguments->script, output[1], leader);
  ::close(output[1]);
  if (failed) {
    (void)send_report(*failed);
    return 1;
  }
  KeeperReport started;
  started.kind = KeeperReport::Kind::started;
  started.pid = leader;
  (void)send_report(started);
  auto file =
      kelo_log::RotatingFile::adopt(keeper_log_fd, keeper_log_directory_fd, arguments->log_name,
                                    arguments->log_limit, open_next_log);
  Keeper keeper(leader, signals, arguments->stop_signal, arguments->stop_limit, output[0],
                OutputPump(std::move(file), arguments->log_limit));
  return keeper.run();
}

}  // namespace kelo_proc_dev
