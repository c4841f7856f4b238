#include <kelo_proc_dev/process_control.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

extern char** environ;

namespace kelo_proc_dev {
namespace {

constexpr std::array<std::pair<std::string_view, int>, 10> signal_names{{
    {"TERM", SIGTERM},
    {"INT", SIGINT},
    {"HUP", SIGHUP},
    {"QUIT", SIGQUIT},
    {"KILL", SIGKILL},
    {"USR1", SIGUSR1},
    {"USR2", SIGUSR2},
    {"ABRT", SIGABRT},
    {"ALRM", SIGALRM},
    {"WINCH", SIGWINCH},
}};

// The highest descriptor closed by hand where close_range is missing.
constexpr int fallback_fd_limit = 4096;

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
    merged.push_back(name + "=" + value);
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

// What the child reports through its pipe when it cannot exec.
enum class Stage : int { bind, input, log_file, exec };
struct ChildFailure {
  Stage stage = Stage::exec;
  int error = 0;
};

[[noreturn]] void report_and_exit(int report_fd, Stage stage) {
  const ChildFailure failure{stage, errno};
  [[maybe_unused]] const auto written = ::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void become_action(pid_t manager, int report_fd, const char* log_file,
                                const char* path, char* const* argv, char* const* envp) {
  const auto fail = [report_fd](Stage stage) { report_and_exit(report_fd, stage); };
  // Bound to the manager's death. The signal follows the death of the
  // thread that forked, which is the manager's main thread: it runs the
  // io_context and lives as long as the manager. A manager that died before
  // the call is seen by the parent check right after it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != manager)
    fail(Stage::bind);
  // A session of its own: the child cannot move into the manager's group,
  // the session id marks its descendants, and the manager's terminal
  // hanging up reaches the manager alone, which then stops it in order.
  ::setsid();
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal)
    ::sigaction(signal, &defaults, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  const int input = ::open("/dev/null", O_RDONLY);
  if (input < 0 || ::dup2(input, STDIN_FILENO) < 0)
    fail(Stage::input);
  const int log = ::open(log_file, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (log < 0 || ::dup2(log, STDOUT_FILENO) < 0 || ::dup2(STDOUT_FILENO, STDERR_FILENO) < 0)
    fail(Stage::log_file);
  // The manager's sockets and files are no business of the program; the
  // report pipe closes by itself on a successful exec.
  if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = STDERR_FILENO + 1; fd < fallback_fd_limit; ++fd) {
      if (fd != report_fd)
        ::close(fd);
    }
  }
  ::execve(path, argv, envp);
  report_and_exit(report_fd, Stage::exec);
}

}  // namespace

std::string describe(WaitStatus status) {
  const int ws = status.value;
  if (WIFEXITED(ws))
    return fmt::format("exited with status {}", WEXITSTATUS(ws));
  if (WIFSIGNALED(ws)) {
    const char* name = sigabbrev_np(WTERMSIG(ws));
    return name != nullptr ? fmt::format("killed by SIG{}", name)
                           : fmt::format("killed by signal {}", WTERMSIG(ws));
  }
  return fmt::format("ended with wait status {}", ws);
}

bool exited_cleanly(WaitStatus status) {
  return WIFEXITED(status.value) && WEXITSTATUS(status.value) == 0;
}

std::optional<int> signal_from_name(std::string_view name) {
  if (name.substr(0, 3) == "SIG")
    name.remove_prefix(3);
  for (const auto& [known, number] : signal_names) {
    if (known == name)
      return number;
  }
  return std::nullopt;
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

PosixProcessControl::PosixProcessControl() : self_(::getpid()) {}

boost::system::result<pid_t, std::string> PosixProcessControl::spawn(
    const LaunchPlan& plan, const std::filesystem::path& log_file) {
  // Everything the child needs is built before the fork.
  auto environment = merged_environment(plan.env);
  const auto envp = pointers(environment);
  std::vector<std::string> arguments{plan.script};
  const auto argv = pointers(arguments);

  std::array<int, 2> report{};
  if (::pipe2(report.data(), O_CLOEXEC) != 0)
    return fmt::format("cannot run {}: {}", plan.script, std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    become_action(self_, report[1], log_file.c_str(), plan.script.c_str(), argv.data(),
                  envp.data());
  }
  const int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return fmt::format("cannot run {}: {}", plan.script, std::strerror(fork_error));
  }
  ChildFailure failure;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got != static_cast<ssize_t>(sizeof failure)) {
    trees_[pid];
    return pid;  // the pipe closed on exec: the program runs
  }
  int ignored = 0;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
  const char* reason = std::strerror(failure.error);
  switch (failure.stage) {
    case Stage::log_file:
      return fmt::format("cannot open the log file {}: {}", log_file.string(), reason);
    case Stage::input:
      return fmt::format("cannot open /dev/null for {}: {}", plan.script, reason);
    case Stage::bind:
      return fmt::format("cannot bind {} to the manager's lifetime: {}", plan.script, reason);
    case Stage::exec:
      break;
  }
  return fmt::format("cannot run {}: {}", plan.script, reason);
}

void PosixProcessControl::scan() {
  if (trees_.empty())
    return;
  const auto table = read_process_table();
  for (auto& [leader, members] : trees_)
    members = tree_members(table, leader, members);
}

void PosixProcessControl::signal_tree(pid_t leader, int signal) {
  if (leader <= 0)
    return;
  scan();
  ::kill(-leader, signal);
  const auto found = trees_.find(leader);
  if (found == trees_.end())
    return;
  for (const auto& member : found->second) {
    if (member.group == leader)
      continue;  // the group signal reached it
    // Only the process that was seen, not one that took its pid since.
    const auto now = read_process(member.pid);
    if (now && now->start_time == member.start_time)
      ::kill(member.pid, signal);
  }
}

bool PosixProcessControl::tree_alive(pid_t leader) {
  scan();
  const auto found = trees_.find(leader);
  return found != trees_.end() && !found->second.empty();
}

void PosixProcessControl::forget(pid_t leader) {
  trees_.erase(leader);
}

std::vector<Reaped> PosixProcessControl::reap_ended() {
  // Record descendants first: a parent that just died may have left
  // children that only the last look knows by their parent.
  scan();
  std::vector<Reaped> reaped;
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      reaped.push_back({pid, WaitStatus{status}});
      continue;
    }
    if (pid < 0 && errno == EINTR)
      continue;
    return reaped;  // 0: the others still run; ECHILD: no child left
  }
}

void PosixProcessControl::kill_strays() {
  scan();
  std::set<pid_t> claimed;
  for (const auto& [leader, members] : trees_) {
    for (const auto& member : members)
      claimed.insert(member.pid);
  }
  for (const auto& process : read_process_table()) {
    if (process.parent == self_ && claimed.count(process.pid) == 0)
      ::kill(process.pid, SIGKILL);
  }
}

}  // namespace kelo_proc_dev
