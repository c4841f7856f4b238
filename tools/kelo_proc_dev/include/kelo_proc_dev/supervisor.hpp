// The manager's running services: carries out what the supervisor's
// machine decides (supervisor_machine.hpp) with the real processes and
// Asio timers, and answers the machine with what became of them. Used by
// the methods (manager.hpp) and the server, which calls `reap` on SIGCHLD
// and `shut_down` on a stop signal.
//
// Single-threaded: every member function and every timer handler runs on
// the one thread of the manager's io_context, so nothing here takes a
// lock, and nothing ever blocks in waitpid.
#pragma once

#include <kelo_proc_dev/process_control.hpp>
#include <kelo_proc_dev/supervisor_machine.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

namespace kelo_proc_dev {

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
  // Known again as stopped, as the machine's keep_stopped.
  void keep_stopped(const ServiceKey& key);

  // Stops every service.
  void stop_all();
  // Sends SIGKILL to every process tree still running, without waiting for
  // stop time limits (a second interrupt during shutdown).
  void kill_all();
  // Stops every service and completes once no process is left, or once
  // the longest stop limit and shutdown_grace have passed and what was
  // left has been killed: true in the first case, false in the second.
  [[nodiscard]] boost::asio::awaitable<bool> shut_down();
  // The last step of a shutdown: reaps and kills, in rounds, every child
  // of the manager that no action claims any more (what a killed keeper
  // left, descendants that came to it as its parent ended), until none is
  // left or `limit` has passed; true when none is left.
  [[nodiscard]] boost::asio::awaitable<bool> end_strays(std::chrono::milliseconds limit);
  // True when no process of any service is left.
  [[nodiscard]] bool idle() const;
  // Collects every process that has ended and reacts to it.
  void reap();

  [[nodiscard]] const std::filesystem::path& log_dir() const { return log_dir_; }

 private:
  void carry_out(const Commands& commands);
  void carry_out(const SpawnAction& spawn);
  void carry_out(const SignalTree& signal);
  void carry_out(const ForgetTree& forget);
  void carry_out(const KillKeeper& kill);
  void carry_out(const ArmTimer& arm);
  void carry_out(const DisarmTimer& disarm);
  void carry_out(const LogLine& line);
  void carry_out(const ShutdownDone& done);

  boost::asio::any_io_executor executor_;
  ProcessControl& control_;
  std::filesystem::path log_dir_;
  SupervisorMachine machine_;
  // When each running action process was spawned, for its uptime.
  std::map<pid_t, std::chrono::steady_clock::time_point> started_;
  // The timers the machine armed, by the id it gave them.
  std::map<TimerId, boost::asio::steady_timer> timers_;
  // How the shutdown ended, once it has; the wake-up of its waiter.
  std::optional<bool> shutdown_clean_;
  boost::asio::steady_timer shutdown_finished_;
};

}  // namespace kelo_proc_dev
