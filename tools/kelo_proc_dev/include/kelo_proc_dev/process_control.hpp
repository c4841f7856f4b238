// How the supervisor touches operating-system processes: spawn one action,
// signal its process group, and collect its exit without blocking. Kept
// behind an interface so the supervisor's state machine can be driven by a
// fake in tests (and by fuzzers that must never start a real program).
#pragma once

#include <boost/system/result.hpp>

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kelo_proc_dev {

// What the manager needs to start one action's process.
struct LaunchPlan {
  std::string name;
  std::string script;
  std::map<std::string, std::string> env;
  int stop_signal = 0;
  std::int64_t stop_timeout_ms = 0;
  struct Retry {
    std::int64_t delay_ms = 0;
    bool backoff = false;
    std::optional<std::int64_t> max_delay_ms;
    // Respawns allowed after a process ends on its own; nothing = no bound.
    std::optional<std::int64_t> max_attempts;
    std::int64_t stability_period_ms = 0;
  };
  // Nothing: a process that ends is not started again.
  std::optional<Retry> retry;
};

// How a reaped process ended, as waitpid reports it.
struct ExitStatus {
  int wait_status = 0;
};
[[nodiscard]] std::string describe(ExitStatus status);
[[nodiscard]] bool exited_cleanly(ExitStatus status);

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // Starts the plan's script in a process group of its own, with stdout and
  // stderr appended to log_file. Returns the pid or the reason it failed.
  [[nodiscard]] virtual boost::system::result<pid_t, std::string> spawn(
      const LaunchPlan& plan, const std::filesystem::path& log_file) = 0;
  // Sends the signal to the process group led by pid; a group that is gone
  // already is not an error.
  virtual void signal_group(pid_t pid, int signal) = 0;
  // Reaps pid when it has ended; nothing while it still runs.
  [[nodiscard]] virtual std::optional<ExitStatus> poll_exit(pid_t pid) = 0;
};

// The real processes: posix_spawn, kill(2) on the group, waitpid(WNOHANG).
class PosixProcessControl final : public ProcessControl {
 public:
  [[nodiscard]] boost::system::result<pid_t, std::string> spawn(
      const LaunchPlan& plan, const std::filesystem::path& log_file) override;
  void signal_group(pid_t pid, int signal) override;
  [[nodiscard]] std::optional<ExitStatus> poll_exit(pid_t pid) override;
};

// Signal names accepted in "stop_signal", with or without the "SIG" prefix.
[[nodiscard]] std::optional<int> signal_from_name(std::string_view name);

// The per-action log file's name: the action name with every byte outside
// [A-Za-z0-9_-] (and a leading '.') written as %XX, so that any name maps to
// one file inside the log directory and never to a path elsewhere.
[[nodiscard]] std::string log_file_name(std::string_view action_name);

}  // namespace kelo_proc_dev
