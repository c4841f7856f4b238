#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <kelo_proc_dev/process_control.hpp>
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

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::string describe(ExitStatus status) {
  const int ws = status.wait_status;
  if (WIFEXITED(ws))
    return fmt::format("exited with status {}", WEXITSTATUS(ws));
  if (WIFSIGNALED(ws)) {
    const char* name = sigabbrev_np(WTERMSIG(ws));
    return name != nullptr ? fmt::format("killed by SIG{}", name)
                           : fmt::format("killed by signal {}", WTERMSIG(ws));
  }
  return fmt::format("ended with wait status {}", ws);
}

bool exited_cleanly(ExitStatus status) {
  return WIFEXITED(status.wait_status) && WEXITSTATUS(status.wait_status) == 0;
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

boost::system::result<pid_t, std::string> PosixProcessControl::spawn(
    const LaunchPlan& plan, const std::filesystem::path& log_file) {
  SpawnSetup setup;
  // Own process group, so a stop signal reaches the program's children too;
  // default dispositions and an empty mask, whatever the manager had set.
  sigset_t defaults;
  sigfillset(&defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &empty);

  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, log_file.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
  // The manager's sockets and files are no business of the programs it runs.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

  auto environment = merged_environment(plan.env);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (auto& entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = plan.script;
  std::array<char*, 2> argv{path.data(), nullptr};

  pid_t pid = 0;
  const int rc =
      posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0)
    return fmt::format("cannot run {}: {}", plan.script, std::strerror(rc));
  return pid;
}

void PosixProcessControl::signal_group(pid_t pid, int signal) {
  if (pid > 0)
    ::kill(-pid, signal);
}

std::optional<ExitStatus> PosixProcessControl::poll_exit(pid_t pid) {
  int status = 0;
  pid_t rc = 0;
  do {
    rc = ::waitpid(pid, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc == pid)
    return ExitStatus{status};
  // ECHILD: not ours any more (reaped elsewhere); count it as gone.
  if (rc < 0)
    return ExitStatus{0};
  return std::nullopt;
}

}  // namespace kelo_proc_dev
