// The supervisor's decisions, with no clock, no timer and no process of its
// own: each event (a request, a spawn's result, a process's end, a timer's
// firing) is answered with the commands to carry out, in order: spawn,
// signal, forget a tree, kill a keeper that does not answer, arm or disarm
// a timer, write a log line, report the end of a shutdown. The Supervisor carries them out with
// Asio and the real processes; tests step the machine by hand, event by event.
//
// An action's processes are the tree of the process it started: when that
// process ends and its descendants run on, they stay the action's, are
// stopped with it, and keep the service from counting as ended; a retry
// policy starts the action again only once they have ended, so that it
// never runs in two copies.
#pragma once

#include <kelo_proc_dev/process_control.hpp>
#include <kelo_proc_dev/retry_timing.hpp>
#include <kelo_proc_dev/service_state.hpp>
#include <kelo_proc_dev/supervisor_ids.hpp>

#include <boost/system/result.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelo_proc_dev {

// A process that has not stayed up this long is not yet "running".
inline constexpr std::chrono::milliseconds default_stability_period{300};
// What a shutdown may take beyond the longest stop limit, for the SIGKILLs
// sent at that limit to take effect.
inline constexpr std::chrono::milliseconds shutdown_grace{1000};
// How long a keeper has, after its SIGKILL order, to end its tree before the
// manager takes it for one that does not answer (stopped by its own action,
// say) and kills the keeper itself. Its kill rounds take milliseconds.
inline constexpr std::chrono::milliseconds keeper_answer_limit{500};

// Start the plan's script; answer with SupervisorMachine::spawned.
struct SpawnAction {
  ActionId action = 0;
  LaunchPlan plan;
};
// Send the signal to every process of the tree led by `leader`.
struct SignalTree {
  pid_t leader = 0;
  int signal = 0;
};
// The tree has no process left: stop tracking it.
struct ForgetTree {
  pid_t leader = 0;
};
// The keeper of the tree led by `leader` does not answer: kill the keeper
// itself, so that the tree's processes come to the manager, which kills
// them.
struct KillKeeper {
  pid_t leader = 0;
};
// Fire timer_fired(timer, token) after the delay, replacing any earlier
// arming of the same timer. A firing whose token is no longer the timer's
// is ignored, so a cancellation that loses the race with the firing is
// harmless.
struct ArmTimer {
  TimerId timer = 0;
  std::uint64_t token = 0;
  std::chrono::milliseconds delay{0};
};
// The timer will not be needed again until it is armed anew.
struct DisarmTimer {
  TimerId timer = 0;
};
enum class LogLevel { info, warn, error };
struct LogLine {
  LogLevel level = LogLevel::info;
  std::string text;
};
// The shutdown is over: clean when every process ended by itself or at its
// own stop limit, not when the last ones had to be killed at the deadline.
struct ShutdownDone {
  bool clean = false;
};
using Command = std::variant<SpawnAction, SignalTree, ForgetTree, KillKeeper, ArmTimer, DisarmTimer,
                             LogLine, ShutdownDone>;
using Commands = std::vector<Command>;

// A request's answer: its value, and what to carry out for it.
template <class T>
struct Answer {
  T value;
  Commands commands;
};

// What the machine keeps of each action and each service it runs: its own
// bookkeeping, defined beside its source for it alone.
struct ActionRun;
struct ServiceRun;

class SupervisorMachine {
 public:
  SupervisorMachine();
  SupervisorMachine(const SupervisorMachine&) = delete;
  SupervisorMachine& operator=(const SupervisorMachine&) = delete;
  ~SupervisorMachine();

  // Requests.
  //
  // Makes the service known in state "created" (no effect when known).
  void define(const ServiceKey& key);
  // Stops what runs of the service, then starts one process per plan, in
  // order. Answers the job id, which status reports as current_run_id.
  // Once the shutdown has begun nothing new starts: the answer is job 0
  // and the service is left as it is.
  [[nodiscard]] Answer<std::int64_t> restart(const ServiceKey& key, std::vector<LaunchPlan> plans);
  // Sends the stop signals; the stop completes when every process is gone.
  // Answers how many actions it ended (a process or a pending start).
  [[nodiscard]] Answer<std::int64_t> stop(const ServiceKey& key);
  // A service that was stopped before the manager last ended, known again
  // as stopped ("exited") without a stop of its own: nothing runs of it, and
  // nothing is logged.
  void keep_stopped(const ServiceKey& key);
  // Stops every service.
  [[nodiscard]] Commands stop_all();
  // SIGKILL to every process tree still running, without waiting for stop
  // time limits.
  [[nodiscard]] Commands kill_all();
  // Stops every service and waits for their processes, at most the longest
  // stop limit and shutdown_grace; then kills what is left. Ends with
  // ShutdownDone, once.
  [[nodiscard]] Commands shut_down();

  // What the world answers.
  //
  // The result of a SpawnAction: the pid of the process or why it failed.
  [[nodiscard]] Commands spawned(ActionId action, boost::system::result<pid_t, std::string> pid);
  // The process an action started has ended; descendants_run when others
  // of its tree still run.
  [[nodiscard]] Commands exited(pid_t pid, WaitStatus status, bool descendants_run);
  // The last process of a tree whose leader had ended is gone.
  [[nodiscard]] Commands tree_ended(pid_t leader);
  [[nodiscard]] Commands timer_fired(TimerId timer, std::uint64_t token);

  // Queries.
  [[nodiscard]] std::optional<ServiceSnapshot> status(const ServiceKey& key) const;
  // The longest stop time limit among the actions that have processes.
  [[nodiscard]] std::chrono::milliseconds longest_stop_limit() const;
  // True when no process of any service is left.
  [[nodiscard]] bool idle() const;
  // True when pid is the running process an action started (and not one of
  // its descendants, which the manager reaps too).
  [[nodiscard]] bool is_action_process(pid_t pid) const;
  // The leaders of the trees that outlived their leader: whoever watches
  // the processes reports each one's end with tree_ended.
  [[nodiscard]] std::vector<pid_t> leftover_trees() const;

 private:
  enum class ShutdownPhase { none, waiting, done };

  [[nodiscard]] Commands take();
  void log(LogLevel level, std::string text);

  [[nodiscard]] ServiceRun& known(const ServiceKey& key);
  void stop_every_service();
  void kill_every_process();
  [[nodiscard]] std::int64_t stop_run(ServiceRun& run);
  [[nodiscard]] std::int64_t end_actions(ServiceRun& run);
  void start_all(ServiceRun& run);
  void spawn(ActionRun& action);
  void begin_stop(ActionRun& action);
  void signal_action(const ActionRun& action, int signal);
  void retry_or_end(ActionRun& action, WaitStatus status, std::string ended);
  void after_process_gone(ActionRun& action);
  void on_settled(ActionRun& action);
  void on_retry_due(ActionRun& action);
  void on_stop_limit(ActionRun& action);
  void send_sigkill(ActionRun& action);
  void on_keeper_silent(ActionRun& action);
  void kill_keepers(const ActionRun& action);
  void count_start(ActionRun& action);
  void close_start_window(ActionRun& action);
  void start_window_fired(ActionId action, std::uint64_t token);
  void on_shutdown_deadline();
  void finish_shutdown(bool clean);
  void arm(ActionRun& action, std::chrono::milliseconds delay);
  void disarm(ActionRun& action);

  std::map<ServiceKey, std::unique_ptr<ServiceRun>> services_;
  // Every action of every service by its id, and by the pid of each tree it
  // holds (its running process and the leaders that outlived their tree).
  std::map<ActionId, ActionRun*> actions_;
  std::map<pid_t, ActionRun*> trees_;
  std::int64_t next_job_id_ = 1;
  ActionId next_action_id_ = shutdown_timer + 1;
  // Each arming of a timer gets the next token.
  std::uint64_t next_token_ = 1;
  ShutdownPhase shutdown_ = ShutdownPhase::none;
  std::uint64_t shutdown_token_ = 0;
  // What the event being answered asks for so far.
  Commands out_;
};

}  // namespace kelo_proc_dev
