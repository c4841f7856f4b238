// The manager's running services: starts each service's action processes,
// restarts those that end by their retry rules, stops the whole tree of
// each process with its stop signal and a SIGKILL after its time limit, and
// reports each service's state. Event-driven and single-threaded: every
// member function and every timer handler runs on the one thread of the
// manager's io_context, so nothing here takes a lock. Processes are reaped
// when `reap` is called (the server calls it on SIGCHLD); nothing ever
// blocks in waitpid.
//
// An action's processes are the tree of the process it started: when that
// process ends and its descendants run on, they stay the action's, are
// stopped with it, and keep the service from counting as ended.
#pragma once

#include <kelo_proc_dev/process_control.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo_proc_dev {

// A service is addressed by its context and its name.
struct ServiceKey {
  std::string context;
  std::string name;
  friend auto operator<=>(const ServiceKey&, const ServiceKey&) = default;
};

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
//             attempts used up, or ended with an error and has no retry
enum class ServiceState { created, starting, running, degraded, stopping, exited, failed };
[[nodiscard]] std::string_view state_word(ServiceState state);

struct ServiceSnapshot {
  ServiceState state = ServiceState::created;
  std::optional<std::int64_t> pid;
  std::int64_t restarts = 0;
  std::optional<std::int64_t> current_run_id;
};

// A process that has not stayed up this long is not yet "running".
inline constexpr std::chrono::milliseconds default_stability_period{300};

class Supervisor {
 public:
  Supervisor(boost::asio::any_io_executor executor, ProcessControl& control,
             std::filesystem::path log_dir);
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  ~Supervisor();

  // Makes the service known in state "created" (no effect when known).
  void define(const ServiceKey& key);
  // Stops what runs of the service, then starts one process per plan, in
  // order. Returns the job id, which status reports as current_run_id.
  std::int64_t restart(const ServiceKey& key, std::vector<LaunchPlan> plans);
  // Sends the stop signals; the stop completes when every process is gone.
  // Returns how many processes and pending restarts it ended.
  std::int64_t stop(const ServiceKey& key);
  [[nodiscard]] std::optional<ServiceSnapshot> status(const ServiceKey& key) const;

  // Stops every service (server shutdown).
  void stop_all();
  // Sends SIGKILL to every process tree still running, without waiting for
  // stop time limits (a second interrupt during shutdown).
  void kill_all();
  // SIGKILL to children of the manager that no action claims any more
  // (descendants that left their tree while its parent was unseen).
  void kill_strays();
  // The longest stop time limit among the actions that have processes:
  // how long stop_all may take before everything is killed.
  [[nodiscard]] std::chrono::milliseconds longest_stop_limit() const;
  // True when no process of any service is left.
  [[nodiscard]] bool idle() const;
  // Collects every process that has ended and reacts to it.
  void reap();

  [[nodiscard]] const std::filesystem::path& log_dir() const { return log_dir_; }

 private:
  struct ActionRun;
  struct ServiceRun;

  // What an armed timer is for when it fires.
  enum class TimerPurpose { settle, retry, kill };

  void start_all(ServiceRun& run);
  void spawn(ServiceRun& run, ActionRun& action);
  void begin_stop(ActionRun& action);
  void signal_action(ActionRun& action, int signal);
  void on_exit(ServiceRun& run, ActionRun& action, WaitStatus status);
  // Drops the descendants' trees that have ended; true when any did.
  bool prune_leftovers(ActionRun& action);
  void after_process_gone(ServiceRun& run);
  void arm(ActionRun& action, TimerPurpose purpose, std::chrono::milliseconds delay);
  void on_timer(std::uint64_t token);
  [[nodiscard]] ServiceState state_of(const ServiceRun& run) const;

  boost::asio::any_io_executor executor_;
  ProcessControl& control_;
  std::filesystem::path log_dir_;
  std::map<ServiceKey, std::unique_ptr<ServiceRun>> services_;
  std::int64_t next_job_id_ = 1;
  // Each arming of a timer gets the next token; a firing whose token no
  // action holds any more is stale.
  std::uint64_t next_timer_token_ = 1;
};

// The pause before the given respawn (1 for the first): delay_ms, doubled
// for each earlier attempt when backoff is on, never above max_delay_ms nor
// above max_duration_ms.
[[nodiscard]] std::chrono::milliseconds retry_delay(const LaunchPlan::Retry& retry,
                                                    std::int64_t attempt);

}  // namespace kelo_proc_dev
