// The manager's running services: starts each service's action processes,
// restarts those that end by their retry rules, stops them with their stop
// signal and a SIGKILL after their time limit, and reports each service's
// state word. Event-driven and single-threaded: every member function and
// every timer handler runs on the one thread of the manager's io_context, so
// nothing here takes a lock. Processes are reaped when `reap` is called
// (the server calls it on SIGCHLD); nothing ever blocks in waitpid.
//
// State words, as service.status reports them:
//   "created"   registered, never started
//   "starting"  a restart is under way (old processes still ending), or an
//               action is waiting to be started again, or a process is
//               younger than its stability period
//   "running"   every action's process was spawned, is alive and has stayed
//               alive for its stability period (default 300 ms), so a script
//               that dies at once is never reported as running
//   "degraded"  some action processes run, the others ended cleanly and are
//               not started again
//   "stopping"  stop signals sent, processes not all gone yet
//   "exited"    no process of the service runs and none failed
//   "failed"    a script could not be started, a process ended with its
//               attempts used up, or ended with an error and has no retry
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <kelo_proc_dev/process_control.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelo_proc_dev {

// A service is addressed by its context and its name.
struct ServiceKey {
  std::string context;
  std::string name;
  friend auto operator<=>(const ServiceKey&, const ServiceKey&) = default;
};

struct ServiceSnapshot {
  std::string state;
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
  // Sends SIGKILL to every process group still running, without waiting for
  // stop time limits (a second interrupt during shutdown).
  void kill_all();
  // True when no process of any service is left.
  [[nodiscard]] bool idle() const;
  // Collects every process that has ended and reacts to it.
  void reap();

  [[nodiscard]] const std::filesystem::path& log_dir() const { return log_dir_; }

 private:
  struct ActionRun;
  struct ServiceRun;

  void start_all(ServiceRun& run);
  void spawn(ServiceRun& run, ActionRun& action);
  void begin_stop(ServiceRun& run, ActionRun& action);
  void on_exit(ServiceRun& run, ActionRun& action, ExitStatus status);
  void after_process_gone(ServiceRun& run);
  void arm(ServiceRun& run, ActionRun& action, std::chrono::milliseconds delay);
  void on_timer(const ServiceKey& key, std::uint64_t generation, std::size_t index,
                std::uint64_t epoch);
  [[nodiscard]] std::string state_of(const ServiceRun& run) const;

  boost::asio::any_io_executor executor_;
  ProcessControl& control_;
  std::filesystem::path log_dir_;
  std::map<ServiceKey, std::unique_ptr<ServiceRun>> services_;
  std::int64_t next_job_id_ = 1;
};

// The pause before the given respawn (1 for the first): delay_ms, doubled
// for each earlier attempt when backoff is on, never above max_delay_ms.
[[nodiscard]] std::chrono::milliseconds retry_delay(const LaunchPlan::Retry& retry,
                                                    std::int64_t attempt);

}  // namespace kelo_proc_dev
