// What the supervisor's machine keeps of each service it runs and of each
// of that service's actions: their phases, the processes they hold, their
// attempts and start limit, and the state service.status reports from all
// of it. Private to the machine, which makes every change to them.
#pragma once

#include <kelo_proc_dev/launch_plan.hpp>
#include <kelo_proc_dev/process_control.hpp>
#include <kelo_proc_dev/retry_timing.hpp>
#include <kelo_proc_dev/service_state.hpp>
#include <kelo_proc_dev/supervisor_ids.hpp>

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelo_proc_dev {

// What became of the process an action started last. It also says what the
// action's timer, when armed, is for: the end of the stability period
// (settling), the pause before a respawn (awaiting_retry) or the stop limit
// (stopping). An action under a retry policy whose process ended while its
// descendants run on is lingering: its run ends, and it is started again,
// only once the whole tree has ended, so that it never runs in two copies.
enum class ActionPhase {
  spawning,
  settling,
  up,
  lingering,
  awaiting_retry,
  stopping,
  exited,
  failed,
  stopped
};
enum class ServicePhase { created, active, restarting, stopping, stopped };

struct ServiceRun;

struct ActionRun {
  ActionRun(ActionId action_id, ServiceRun& owner, LaunchPlan launch);

  ActionId id;
  ServiceRun& service;
  LaunchPlan plan;
  ActionPhase phase = ActionPhase::spawning;
  // The running process the action started; 0 when there is none.
  pid_t pid = 0;
  // Trees of earlier processes of this action that ended while their
  // descendants run on, named by the pid of the process that ended.
  std::vector<pid_t> leftovers;
  // SIGKILL was sent while stopping: the timer, when armed, is then the
  // keeper's limit to answer it (keeper_answer_limit).
  bool sigkill_sent = false;
  // How the process ended, while lingering.
  WaitStatus ended_as;
  std::int64_t attempts = 0;
  // How often the retry policy started it again (attempts start over once
  // it runs; this does not).
  std::int64_t restarts = 0;
  // The token of the armed timer; 0 when disarmed.
  std::uint64_t timer_token = 0;
  StartWindow start_window;

  [[nodiscard]] bool has_process() const { return pid > 0 || !leftovers.empty(); }
};

struct ServiceRun {
  explicit ServiceRun(ServiceKey k);

  ServiceKey key;
  ServicePhase phase = ServicePhase::created;
  std::optional<std::int64_t> run_id;
  std::int64_t restarts = 0;
  std::vector<std::unique_ptr<ActionRun>> actions;
  // What a restart starts once the old processes are gone.
  std::vector<LaunchPlan> next;

  [[nodiscard]] bool has_process() const;
};

// The state service.status reports for the service.
[[nodiscard]] ServiceState state_of(const ServiceRun& run);
// What service.status reports of it.
[[nodiscard]] ServiceSnapshot snapshot_of(const ServiceRun& run);
// What a signal to the action reaches, as the log names it: "pid 1000", or
// for the trees that outlived their leader "descendants of pid 998", since
// such a tree is named by the pid of a process that has ended.
[[nodiscard]] std::string processes_of(const ActionRun& action);

}  // namespace kelo_proc_dev
