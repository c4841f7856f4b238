// The state a service is in as service.status and --status report it, and
// the snapshot of its processes that goes with it. The supervisor's machine
// decides the state; the manager only shows it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo_proc_dev {

// The states service.status reports, each as the word of state_word:
//   created   registered, never started
//   starting  a restart is under way (old processes still ending), or an
//             action is waiting to be started again, or a process is
//             younger than its stability period
//   running   every action's process was spawned, is alive and has stayed
//             alive for its stability period (default 300 ms), so a script
//             that dies at once is never reported as running
//   degraded  some processes run, but not every action's own process: the
//             others ended cleanly, or only their descendants run on
//   stopping  stop signals sent, processes not all gone yet
//   exited    no process of the service runs and none failed
//   failed    a script could not be started, a process ended with its
//             attempts used up, or ended with an error and has no retry,
//             or an action reached its start limit
enum class ServiceState { created, starting, running, degraded, stopping, exited, failed };
[[nodiscard]] std::string_view state_word(ServiceState state);

// One action of a service as --status shows it. Its state word is one of
// "starting" (spawned, younger than its stability period), "running",
// "restarting" (waiting to be started again by its retry policy, once
// what its last process left running has ended),
// "stopping", "exited" (ended by itself), "failed" and "stopped" (ended by a
// stop or a restart).
struct ActionSnapshot {
  std::string name;
  std::string_view state;
  // Its running process, if any.
  std::optional<std::int64_t> pid;
  // How long that process has run; the supervisor's clock fills it in.
  std::optional<std::chrono::milliseconds> uptime;
  // How often its retry policy started it again since the last restart of
  // its service.
  std::int64_t restarts = 0;
};

struct ServiceSnapshot {
  ServiceState state = ServiceState::created;
  // The first action's process, as service.status reports it.
  std::optional<std::int64_t> pid;
  // Every process of the service that runs: each action's own, in the
  // order of the actions, then, as the Supervisor adds them, those of the
  // trees that outlived the process that led them.
  std::vector<std::int64_t> pids;
  std::int64_t restarts = 0;
  std::optional<std::int64_t> current_run_id;
  // Each action of its current run, in order.
  std::vector<ActionSnapshot> actions;
  // The trees that outlived the process that led them, each by the pid of
  // that process, which has ended.
  std::vector<std::int64_t> leftover_trees;
};

}  // namespace kelo_proc_dev
