// How the supervisor touches operating-system processes: spawn one action,
// signal the whole tree of processes it started, and reap every child of the
// manager without blocking. Kept behind an interface so the supervisor's
// state machine can be driven by a fake in tests (and by fuzzers that must
// never start a real program).
//
// A tree is named by the pid of the process the manager started (its
// leader), which is also the id of the session and process group that the
// leader gets. It holds the leader and every descendant, including those
// that moved to another group or session, as long as one of them runs.
#pragma once

#include <kelo_proc_dev/process_tree.hpp>

#include <boost/system/result.hpp>

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

// How a reaped process ended: the status word that waitpid fills in.
struct WaitStatus {
  int value = 0;
};
[[nodiscard]] std::string describe(WaitStatus status);
[[nodiscard]] bool exited_cleanly(WaitStatus status);

struct Reaped {
  pid_t pid = 0;
  WaitStatus status;
};

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // Starts the plan's script as the leader of a new tree, with stdout and
  // stderr appended to log_file. Returns the pid or the reason it failed.
  [[nodiscard]] virtual boost::system::result<pid_t, std::string> spawn(
      const LaunchPlan& plan, const std::filesystem::path& log_file) = 0;
  // Sends the signal to every process of the tree: its group, and by pid
  // each descendant that left the group. A tree that is gone is no error.
  virtual void signal_tree(pid_t leader, int signal) = 0;
  // True while any process of the tree runs (a zombie does not count).
  [[nodiscard]] virtual bool tree_alive(pid_t leader) = 0;
  // Stops tracking a tree that has no process left.
  virtual void forget(pid_t leader) = 0;
  // Reaps every child of the manager that has ended: the leaders and the
  // orphaned descendants handed to it.
  [[nodiscard]] virtual std::vector<Reaped> reap_ended() = 0;
  // SIGKILL to every child of the manager that belongs to no tree it
  // tracks (the last step of a shutdown).
  virtual void kill_strays() = 0;
};

// The real processes: fork and exec, kill(2) on groups and pids, /proc for
// the descendants, waitpid(-1, WNOHANG).
class PosixProcessControl final : public ProcessControl {
 public:
  PosixProcessControl();
  [[nodiscard]] boost::system::result<pid_t, std::string> spawn(
      const LaunchPlan& plan, const std::filesystem::path& log_file) override;
  void signal_tree(pid_t leader, int signal) override;
  [[nodiscard]] bool tree_alive(pid_t leader) override;
  void forget(pid_t leader) override;
  [[nodiscard]] std::vector<Reaped> reap_ended() override;
  void kill_strays() override;

 private:
  // Brings every tracked tree's member list up to date from /proc.
  void scan();

  pid_t self_;
  std::map<pid_t, std::vector<ProcessEntry>> trees_;
};

// Signal names accepted in "stop_signal", with or without the "SIG" prefix.
[[nodiscard]] std::optional<int> signal_from_name(std::string_view name);

// The per-action log file's name: the action name with every byte outside
// [A-Za-z0-9_-] (and a leading '.') written as %XX, so that any name maps to
// one file inside the log directory and never to a path elsewhere.
[[nodiscard]] std::string log_file_name(std::string_view action_name);

}  // namespace kelo_proc_dev
