#include "keeper_start.hpp"
#include <kelo_proc_dev/keeper.hpp>
#include <kelo_proc_dev/output_pump.hpp>
#include <kelo_proc_dev/process_tree.hpp>
#include <kelo_proc_dev/trusted_files.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace kelo_proc_dev {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// While it kills, the keeper looks again this often for processes that a
// parent forked after the last round.
constexpr milliseconds kill_round{20};
// What a drain reads when the pipe cannot say how much it holds: the
// largest pipe an unprivileged process may ask for.
constexpr std::size_t fallback_drain_bytes = std::size_t{1024} * 1024;

bool send_report(int channel, const KeeperReport& report) {
  return ::send(channel, &report, sizeof report, MSG_NOSIGNAL) ==
         static_cast<ssize_t>(sizeof report);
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
    // Output alone changes nothing about the processes: the tree is looked
    // at again on a signal, an order or a timeout only, so that a chatty
    // action costs a read and a write per 64 KiB.
    for (bool look = true;; look = wait_for_event()) {
      if (look && look_at_tree())
        return 0;
    }
  }

 private:
  // How far the end of the action's tree has gone; it only moves on.
  enum class Phase {
    running,   // the manager's orders are obeyed, and nothing else ends the tree
    stopping,  // the stop signal went to the tree; SIGKILL follows at kill_at_
    killing,   // SIGKILL to every descendant, a round each kill_round, until none is left
  };

  // Reaps what ended and tells the manager; true once nothing of the
  // action is left.
  bool look_at_tree() {
    // The main process first: the kernel hands its children to the keeper
    // before its end can be seen, so once it is seen ended, the look at the
    // others that follows misses none of them.
    const auto status = outlived_ ? std::nullopt : leader_status();
    const bool others = reap_others();
    if (status) {
      // Whatever it wrote is in the pipe by now, and in the file before the
      // manager hears of its end.
      drain_output();
      if (!others)
        finish();
      report({KeeperReport::Kind::exited, leader_, *status, StartStage::keeper, 0, others ? 1 : 0});
      if (!others)
        return true;
      outlived_ = true;
    } else if (outlived_ && !others) {
      finish();
      report({KeeperReport::Kind::empty, leader_, 0, StartStage::keeper, 0, 0});
      return true;
    }
    if (phase_ == Phase::killing) {
      (void)signal_descendants(SIGKILL);
      next_round_ = Clock::now() + kill_round;
    }
    return false;
  }

  void report(const KeeperReport& message) {
    if (channel_ >= 0)
      (void)send_report(channel_, message);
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
    if (phase_ != Phase::running)
      return;
    phase_ = Phase::stopping;
    (void)signal_descendants(stop_signal_);
    kill_at_ = Clock::now() + stop_limit_;
  }

  // The next look at the tree sends the first round.
  void begin_killing() {
    phase_ = Phase::killing;
    kill_at_ = Clock::time_point::max();
  }

  void obey(const KeeperOrder& order) {
    if (order.signal == SIGKILL) {
      begin_killing();
      return;  // the look at the tree sends the rounds
    }
    if (order.signal > 0 && order.signal < NSIG)
      (void)signal_descendants(order.signal);
  }

  int poll_timeout() const {
    Clock::time_point next = std::min(kill_at_, flush_at_);
    if (phase_ == Phase::killing)
      next = std::min(next, next_round_);
    if (next == Clock::time_point::max())
      return -1;
    const auto left = std::chrono::ceil<milliseconds>(next - Clock::now());
    return static_cast<int>(std::max<milliseconds::rep>(left.count(), 0));
  }

  // Waits for a signal, an order, output or the next time due; whether the
  // tree is to be looked at again.
  bool wait_for_event() {
    pollfd watched[3] = {};
    nfds_t count = 0;
    watched[count++] = {signals_, POLLIN, 0};
    const nfds_t channel = channel_ < 0 ? 0 : count;
    if (channel != 0)
      watched[count++] = {channel_, POLLIN, 0};
    const nfds_t output = output_ < 0 ? 0 : count;
    if (output != 0)
      watched[count++] = {output_, POLLIN, 0};
    const int ready = ::poll(watched, count, poll_timeout());
    const auto now = Clock::now();
    if (now >= kill_at_)
      begin_killing();
    bool look = phase_ == Phase::killing && now >= next_round_;
    if (now >= flush_at_) {
      flush_at_ = Clock::time_point::max();
      note(pump_.flush());
    }
    if (ready <= 0)
      return true;
    if (watched[0].revents != 0) {
      look = true;
      take_signals();
    }
    if (channel != 0 && watched[channel].revents != 0) {
      look = true;
      take_orders();
    }
    if (output != 0 && watched[output].revents != 0)
      read_output();
    return look;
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
      const auto got = ::recv(channel_, &order, sizeof order, MSG_DONTWAIT);
      if (got == static_cast<ssize_t>(sizeof order)) {
        obey(order);
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
      // The manager is gone (or speaks nonsense): nothing may outlive it.
      channel_ = -1;
      end_tree();
      return;
    }
  }

  pid_t leader_;
  int signals_;
  int stop_signal_;
  milliseconds stop_limit_;
  // The manager's channel; -1 once the manager is gone, when nothing is
  // told any more.
  int channel_ = keeper_channel_fd;
  // The read end of the action's output pipe; -1 once every writer closed it.
  int output_;
  OutputPump pump_;
  Phase phase_ = Phase::running;
  // The main process's end is told and its descendants run on: the manager
  // is told again when the last of them ends.
  bool outlived_ = false;
  // Each kind of trouble with the log file, told once.
  bool rotation_told_ = false;
  bool write_told_ = false;
  // When SIGKILL follows the stop signal; never, unless the tree is stopping.
  Clock::time_point kill_at_ = Clock::time_point::max();
  // When the next round of SIGKILL goes, while killing.
  Clock::time_point next_round_ = Clock::time_point::min();
  // When a held unfinished line is written anyway; never while none is.
  Clock::time_point flush_at_ = Clock::time_point::max();
};

// Each new log file after a rotation is held to the rules of the manager's
// own files, as the first one was when the manager opened it.
boost::system::result<int, std::error_code> open_next_log(int directory, const std::string& name) {
  auto file = open_own_file(directory, name, {O_WRONLY | O_APPEND | O_CREAT, std::nullopt});
  if (!file)
    return file.error().code;
  return file->release();
}

}  // namespace

int run_keeper(int argc, char** argv) {
  const auto arguments = keeper_arguments(argc, argv);
  if (!arguments) {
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
    (void)send_report(keeper_channel_fd, failure);
    return 1;
  }
  // The action writes into a pipe, so that its log file can be moved aside
  // between two of its lines. Only the keeper's end stops blocking: the
  // action waits for the keeper as it waited for the disk.
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0 || ::fcntl(output[0], F_SETFL, O_NONBLOCK) != 0) {
    failure.stage = StartStage::output;
    failure.error = errno;
    (void)send_report(keeper_channel_fd, failure);
    return 1;
  }
  const auto leader = start_leader(arguments->script, output[1]);
  ::close(output[1]);
  if (!leader) {
    (void)send_report(keeper_channel_fd, leader.error());
    return 1;
  }
  KeeperReport started;
  started.kind = KeeperReport::Kind::started;
  started.pid = *leader;
  (void)send_report(keeper_channel_fd, started);
  auto file =
      kelo_log::RotatingFile::adopt(keeper_log_fd, keeper_log_directory_fd, arguments->log_name,
                                    arguments->log_limit, open_next_log);
  Keeper keeper(*leader, signals, arguments->stop_signal, arguments->stop_limit, output[0],
                OutputPump(std::move(file), arguments->log_limit));
  return keeper.run();
}

}  // namespace kelo_proc_dev
