#include <kelo_proc_dev/keeper_protocol.hpp>
#include <kelo_proc_dev/process_control.hpp>
#include <kelo_proc_dev/process_tree.hpp>
#include <kelo_proc_dev/signal_names.hpp>
#include <kelo_proc_dev/trusted_files.hpp>
#include <openrpc/error_text.hpp>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <utility>
#include <vector>

extern char** environ;

namespace kelo_proc_dev {
namespace {

// How long a keeper has to say that its script runs (it only has to exec
// itself, fork and exec the script): far more than it needs, and still a
// bound on how long a spawn can hold the manager.
constexpr int keeper_report_limit_ms = 5000;
// How long that wait goes before it wakes a keeper that may be stopped.
constexpr int keeper_wake_slice_ms = 10;

// The manager's environment with the plan's entries put over it.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> merged;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto equals = text.find('=');
    const auto name = text.substr(0, equals);
    if (extra.find(std::string(name)) == extra.end())
      merged.emplace_back(text);
  }
  for (const auto& [name, value] : extra)
    merged.push_back(fmt::format("{}={}", name, value));
  return merged;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (auto& text : texts)
    result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

[[noreturn]] void keeper_failed(int channel, StartStage stage) {
  KeeperReport failure;
  failure.stage = stage;
  failure.error = errno;
  [[maybe_unused]] const auto sent = ::send(channel, &failure, sizeof failure, MSG_NOSIGNAL);
  ::_exit(127);
}

// Runs in the keeper between fork and exec: async-signal-safe calls only.
[[noreturn]] void become_keeper(pid_t manager, int channel, int log, int log_directory,
                                const std::optional<rlimit>& open_files, const char* program,
                                char* const* argv, char* const* envp) {
  const auto fail = [channel](StartStage stage) { keeper_failed(channel, stage); };
  // Bound to the manager's death; its end of the channel closing says the
  // same. A manager that died before the call is seen by the parent check
  // right after it.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != manager)
    fail(StartStage::bind);
  // Out of the manager's session: a terminal's signals reach the manager
  // alone, which then stops every action in order.
  ::setsid();
  // Moved above the three places first, so that none is overwritten.
  const int high_channel = ::fcntl(channel, F_DUPFD, keeper_log_directory_fd + 1);
  const int high_log = ::fcntl(log, F_DUPFD, keeper_log_directory_fd + 1);
  const int high_directory = ::fcntl(log_directory, F_DUPFD, keeper_log_directory_fd + 1);
  if (high_channel < 0 || high_log < 0 || high_directory < 0 ||
      ::dup2(high_channel, keeper_channel_fd) < 0 || ::dup2(high_log, keeper_log_fd) < 0 ||
      ::dup2(high_directory, keeper_log_directory_fd) < 0)
    fail(StartStage::keeper);
  ::close_range(keeper_log_directory_fd + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  // Lowering a soft limit cannot fail, and the keeper needs few descriptors.
  if (open_files)
    ::setrlimit(RLIMIT_NOFILE, &*open_files);
  restore_default_signals();
  ::execve(program, argv, envp);
  keeper_failed(keeper_channel_fd, StartStage::keeper);
}

// The first report of a keeper, waited for with a bound. The script it
// starts may stop it (same user) before the report goes: each slice of the
// wait wakes it again. It is the manager's unreaped child, so its pid is
// still its own.
std::optional<KeeperReport> first_report(int channel, pid_t keeper) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::milliseconds(keeper_report_limit_ms);
  pollfd watched{channel, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&watched, 1, keeper_wake_slice_ms);
    if (ready > 0)
      break;
    if (ready < 0 && errno != EINTR)
      return std::nullopt;
    if (Clock::now() >= until)
      return std::nullopt;
    ::kill(keeper, SIGCONT);
  }
  KeeperReport report;
  if (::recv(channel, &report, sizeof report, MSG_DONTWAIT) != static_cast<ssize_t>(sizeof report))
    return std::nullopt;
  return report;
}

std::string start_failure(const LaunchPlan& plan, const KeeperReport& report) {
  const auto reason = openrpc::errno_text(report.error);
  switch (report.stage) {
    case StartStage::keeper:
      return fmt::format("cannot start the keeper of {}: {}", plan.script, reason);
    case StartStage::bind:
      return fmt::format("cannot bind {} to the manager's lifetime: {}", plan.script, reason);
    case StartStage::input:
      return fmt::format("cannot open /dev/null for {}: {}", plan.script, reason);
    case StartStage::output:
      return fmt::format("cannot send the output of {} to its log file: {}", plan.script, reason);
    case StartStage::exec:
      break;
  }
  return fmt::format("cannot run {}: {}", plan.script, reason);
}

}  // namespace

std::string describe(WaitStatus status) {
  const int ws = status.value;
  if (WIFEXITED(ws))
    return fmt::format("exited with status {}", WEXITSTATUS(ws));
  if (WIFSIGNALED(ws))
    return fmt::format("killed by {}", signal_name(WTERMSIG(ws)));
  return fmt::format("ended with wait status {}", ws);
}

bool exited_cleanly(WaitStatus status) {
  return WIFEXITED(status.value) && WEXITSTATUS(status.value) == 0;
}

std::string log_file_name(std::string_view action_name) {
  std::string file;
  for (std::size_t i = 0; i < action_name.size(); ++i) {
    const auto c = static_cast<unsigned char>(action_name[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || (c == '.' && i > 0);
    if (plain) {
      file.push_back(static_cast<char>(c));
    } else {
      file += fmt::format("%{:02X}", c);
    }
  }
  return file + ".log";
}

struct PosixProcessControl::Keeper {
  Keeper(const boost::asio::any_io_executor& executor, int fd, pid_t keeper_pid, pid_t leader_pid,
         std::uint64_t number, std::string action_name, std::filesystem::path log)
      : channel(executor, fd),
        pid(keeper_pid),
        leader(leader_pid),
        serial(number),
        action(std::move(action_name)),
        log_file(std::move(log)) {}
  boost::asio::posix::stream_descriptor channel;
  pid_t pid;
  pid_t leader;
  std::uint64_t serial;
  // What its log lines name.
  std::string action;
  std::filesystem::path log_file;
  bool leader_ended = false;
  bool descendants = false;
  // The keeper's end is closed: it exited, or is about to.
  bool closed = false;
};

PosixProcessControl::PosixProcessControl(boost::asio::any_io_executor executor, int log_directory,
                                         std::filesystem::path keeper_program,
                                         std::uint64_t action_log_max_bytes,
                                         std::optional<rlimit> children_open_files)
    : executor_(std::move(executor)),
      log_directory_(log_directory),
      keeper_program_(std::move(keeper_program)),
      action_log_max_bytes_(action_log_max_bytes),
      children_open_files_(children_open_files),
      self_(::getpid()) {}

// Closing the channels tells every keeper left that the manager is gone.
PosixProcessControl::~PosixProcessControl() = default;

boost::system::result<pid_t, std::string> PosixProcessControl::spawn(
    const LaunchPlan& plan, const std::filesystem::path& log_file) {
  const auto log = open_own_file(log_directory_, log_file.filename().string(),
                                 {O_WRONLY | O_APPEND | O_CREAT, std::nullopt});
  if (!log)
    return fmt::format("cannot use the log file {}: it {}", log_file.string(), log.error().reason);
  // Everything the child needs is built before the fork.
  auto environment = merged_environment(plan.env);
  const auto envp = pointers(environment);
  std::vector<std::string> arguments{"kelo_proc_dev",
                                     std::string(keeper_flag),
                                     std::to_string(plan.stop_signal),
                                     std::to_string(plan.stop_timeout_ms),
                                     std::to_string(action_log_max_bytes_),
                                     log_file.filename().string(),
                                     plan.script};
  const auto argv = pointers(arguments);

  std::array<int, 2> pair{};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair.data()) != 0)
    return fmt::format("cannot start the keeper of {}: {}", plan.script, openrpc::errno_text());
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    become_keeper(self_, theirs.get(), log->get(), log_directory_, children_open_files_,
                  keeper_program_.c_str(), argv.data(), envp.data());
  }
  if (pid < 0)
    return fmt::format("cannot start the keeper of {}: {}", plan.script, openrpc::errno_text());
  theirs = UniqueFd();
  const auto report = first_report(ours.get(), pid);
  if (report && report->kind == KeeperReport::Kind::started) {
    const pid_t leader = report->pid;
    keepers_[leader] = std::make_unique<Keeper>(executor_, ours.release(), pid, leader,
                                                next_serial_++, plan.name, log_file);
    keeper_pids_.insert(pid);
    watch(leader);
    return leader;
  }
  // Our child, not reaped yet: the pid is still the keeper's.
  ::kill(pid, SIGKILL);
  int ignored = 0;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
  if (report && report->kind == KeeperReport::Kind::failed)
    return start_failure(plan, *report);
  return fmt::format("cannot start the keeper of {}: it did not report within {} ms", plan.script,
                     keeper_report_limit_ms);
}

void PosixProcessControl::watch(pid_t leader) {
  Keeper& keeper = *keepers_.at(leader);
  keeper.channel.async_wait(
      boost::asio::posix::descriptor_base::wait_read,
      [this, leader, serial = keeper.serial](const boost::system::error_code& error) {
        if (error)
          return;  // forgotten: the channel was closed
        const auto current = [&]() -> Keeper* {
          const auto found = keepers_.find(leader);
          return found != keepers_.end() && found->second->serial == serial ? found->second.get()
                                                                            : nullptr;
        };
        if (wake_) {
          wake_();
        } else if (Keeper* reporting = current()) {
          take_reports(*reporting);
        }
        // The reap may have forgotten it, or it said all it had to say.
        if (Keeper* still = current(); still != nullptr && !still->closed)
          watch(leader);
      });
}

void PosixProcessControl::take_reports(Keeper& keeper) {
  for (;;) {
    KeeperReport report;
    const auto got = ::recv(keeper.channel.native_handle(), &report, sizeof report, MSG_DONTWAIT);
    if (got == static_cast<ssize_t>(sizeof report)) {
      if (report.kind == KeeperReport::Kind::exited && !keeper.leader_ended) {
        keeper.leader_ended = true;
        keeper.descendants = report.descendants != 0;
        ended_.push_back({keeper.leader, WaitStatus{report.status}});
      } else if (report.kind == KeeperReport::Kind::empty) {
        keeper.descendants = false;
      } else {
        log_trouble(keeper, report);
      }
      continue;
    }
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return;
    keeper.closed = true;
    return;
  }
}

void PosixProcessControl::log_trouble(const Keeper& keeper, const KeeperReport& report) const {
  const auto reason = openrpc::errno_text(report.error);
  if (report.kind == KeeperReport::Kind::log_not_rotated) {
    spdlog::warn(
        "action {} (pid {}): cannot move its log file {} aside, so it grows past {} bytes: {}",
        keeper.action, keeper.leader, keeper.log_file.string(), action_log_max_bytes_, reason);
  } else if (report.kind == KeeperReport::Kind::log_not_written) {
    spdlog::warn("action {} (pid {}): cannot write its output to {}, which loses it: {}",
                 keeper.action, keeper.leader, keeper.log_file.string(), reason);
  }
}

bool PosixProcessControl::keeper_ended(pid_t keeper_pid, WaitStatus status) {
  for (auto& [leader, keeper] : keepers_) {
    if (keeper->pid != keeper_pid)
      continue;
    take_reports(*keeper);  // what it sent before it ended is still queued
    keeper->closed = true;
    if (keeper->leader_ended && !keeper->descendants)
      return true;  // the usual end: all reported
    // Killed from outside. Its main process got SIGKILL with it, and what
    // else ran comes to the manager, which kills it below.
    spdlog::warn("the keeper (pid {}) of the process {} {}: its processes are killed", keeper_pid,
                 leader, describe(status));
    if (!keeper->leader_ended)
      ended_.push_back({leader, WaitStatus{SIGKILL}});
    keeper->leader_ended = true;
    keeper->descendants = false;
    return false;
  }
  return true;  // forgotten already: it had reported everything
}

void PosixProcessControl::signal_tree(pid_t leader, int signal) {
  const auto found = keepers_.find(leader);
  if (found == keepers_.end() || found->second->closed)
    return;
  const KeeperOrder order{signal};
  (void)::send(found->second->channel.native_handle(), &order, sizeof order,
               MSG_DONTWAIT | MSG_NOSIGNAL);
  // An action may stop its keeper (same user, so it can): each order wakes
  // it, and one that stays stopped is killed at its limit to answer.
  if (keeper_pids_.count(found->second->pid) != 0)
    ::kill(found->second->pid, SIGCONT);
}

void PosixProcessControl::kill_keeper(pid_t leader) {
  const auto found = keepers_.find(leader);
  if (found == keepers_.end() || keeper_pids_.count(found->second->pid) == 0)
    return;
  // Unreaped, so the pid is still this keeper's. SIGCONT first, for a
  // kernel that delivers SIGKILL to a stopped process only once it runs.
  ::kill(found->second->pid, SIGCONT);
  ::kill(found->second->pid, SIGKILL);
}

bool PosixProcessControl::has_children() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

bool PosixProcessControl::tree_alive(pid_t leader) {
  const auto found = keepers_.find(leader);
  return found != keepers_.end() && (!found->second->leader_ended || found->second->descendants);
}

std::vector<pid_t> PosixProcessControl::tree_processes(pid_t leader) {
  const auto found = keepers_.find(leader);
  if (found == keepers_.end() || keeper_pids_.count(found->second->pid) == 0)
    return {};
  std::vector<pid_t> pids;
  for (const auto& process : descendants(read_process_table(), found->second->pid))
    pids.push_back(process.pid);
  return pids;
}

void PosixProcessControl::forget(pid_t leader) {
  keepers_.erase(leader);
}

std::vector<Reaped> PosixProcessControl::reap_ended() {
  for (auto& [leader, keeper] : keepers_)
    take_reports(*keeper);
  // Orphans come to the manager only when a keeper was killed, and then
  // again as each of them dies and hands its own children on.
  bool orphans = false;
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid < 0 && errno == EINTR)
      continue;
    if (pid <= 0)
      break;  // 0: the others still run; ECHILD: no child left
    if (keeper_pids_.erase(pid) == 0 || !keeper_ended(pid, WaitStatus{status}))
      orphans = true;
  }
  if (orphans)
    kill_strays();
  return std::exchange(ended_, {});
}

void PosixProcessControl::kill_strays() {
  // Only a keeper's orphans become the manager's children. A child is the
  // manager's until the manager reaps it, and nothing reaps in between, so
  // the pid read here still names that child when the signal goes.
  for (const auto& process : read_process_table()) {
    if (process.parent == self_ && keeper_pids_.count(process.pid) == 0)
      ::kill(process.pid, SIGKILL);
  }
}

}  // namespace kelo_proc_dev
