#include <kelo_proc_dev/keeper.hpp>
#include <kelo_proc_dev/limits.hpp>
#include <kelo_proc_dev/process_tree.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>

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
[[noreturn]] void become_leader(pid_t keeper, int report_fd, const char* script) {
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
  if (::dup2(keeper_log_fd, STDOUT_FILENO) < 0 || ::dup2(keeper_log_fd, STDERR_FILENO) < 0)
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
std::optional<KeeperReport> start_leader(const char* script, pid_t& leader) {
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
    become_leader(keeper, report[1], script);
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
  Keeper(pid_t leader, int signals, int stop_signal, milliseconds stop_limit)
      : leader_(leader), signals_(signals), stop_signal_(stop_signal), stop_limit_(stop_limit) {}

  int run() {
    for (;;) {
      const bool others = reap_others();
      if (!leader_reported_) {
        if (const auto status = leader_status()) {
          leader_reported_ = true;
          descendants_reported_ = others;
          report({KeeperReport::Kind::exited, leader_, *status, StartStage::keeper, 0,
                  others ? 1 : 0});
        }
      }
      if (leader_reported_ && !others) {
        // Nothing else runs: the main process's pid may now be released.
        int ignored = 0;
        ::waitpid(leader_, &ignored, WNOHANG);
        if (descendants_reported_)
          report({KeeperReport::Kind::empty, leader_, 0, StartStage::keeper, 0, 0});
        return 0;
      }
      if (killing_)
        (void)signal_descendants(SIGKILL);
      wait_for_event();
    }
  }

 private:
  void report(const KeeperReport& message) {
    if (!manager_gone_)
      (void)send_report(message);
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
    if (killing_)
      return static_cast<int>(kill_round.count());
    if (kill_at_ == Clock::time_point::max())
      return -1;
    const auto left = std::chrono::duration_cast<milliseconds>(kill_at_ - Clock::now());
    return static_cast<int>(std::max<milliseconds::rep>(left.count(), 0));
  }

  void wait_for_event() {
    pollfd watched[2] = {{signals_, POLLIN, 0}, {keeper_channel_fd, POLLIN, 0}};
    const nfds_t count = manager_gone_ ? 1 : 2;
    const int ready = ::poll(watched, count, poll_timeout());
    if (Clock::now() >= kill_at_)
      killing_ = true;
    if (ready <= 0)
      return;
    if (watched[0].revents != 0)
      take_signals();
    if (count == 2 && watched[1].revents != 0)
      take_orders();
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
  bool leader_reported_ = false;
  bool descendants_reported_ = false;
  bool manager_gone_ = false;
  bool ending_ = false;
  bool killing_ = false;
  // When SIGKILL follows the stop signal; never, until the tree is ended.
  Clock::time_point kill_at_ = Clock::time_point::max();
};

std::optional<long long> number(const char* text, long long low, long long high) {
  const std::string_view view(text);
  long long value = 0;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc{} || end != view.data() + view.size() || value < low || value > high)
    return std::nullopt;
  return value;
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
  const auto stop_signal = argc == 5 ? number(argv[2], 1, NSIG - 1) : std::nullopt;
  const auto stop_limit = argc == 5 ? number(argv[3], 0, max_duration_ms) : std::nullopt;
  if (!stop_signal || !stop_limit || !is_channel(keeper_channel_fd) ||
      ::fcntl(keeper_log_fd, F_GETFD) < 0) {
    std::fputs(
        "kelo_proc_dev: --keeper is the mode in which kelo_proc_dev runs each action; only the "
        "manager starts it\n",
        stderr);
    return 2;
  }
  // Shown by ps and top as what it is, not as "exe" (it runs through
  // /proc/self/exe).
  ::prctl(PR_SET_NAME, "kelo_proc_dev");
  ::fcntl(keeper_channel_fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(keeper_log_fd, F_SETFD, FD_CLOEXEC);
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
  pid_t leader = 0;
  if (const auto failed = start_leader(argv[4], leader)) {
    (void)send_report(*failed);
    return 1;
  }
  ::close(keeper_log_fd);
  KeeperReport started;
  started.kind = KeeperReport::Kind::started;
  started.pid = leader;
  (void)send_report(started);
  Keeper keeper(leader, signals, static_cast<int>(*stop_signal), milliseconds(*stop_limit));
  return keeper.run();
}

}  // namespace kelo_proc_dev
