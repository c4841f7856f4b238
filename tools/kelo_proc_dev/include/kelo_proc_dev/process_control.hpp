// How the supervisor touches operating-system processes: spawn one action,
// signal the whole tree of processes it started, and learn without blocking
// which of them ended. Kept behind an interface so the supervisor's state
// machine can be driven by a fake in tests (and by fuzzers that must never
// start a real program).
//
// A tree is named by the pid of the action's main process (its leader). It
// holds the leader and every process that descends from it, through any
// number of forks and setsid calls, as long as one of them runs; the
// leader's pid stays taken for that long.
#pragma once

#include <kelo_proc_dev/launch_plan.hpp>
#include <kelo_proc_dev/unique_fd.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/result.hpp>

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelo_proc_dev {

struct KeeperReport;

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
  // stderr appended to log_file (moved aside at its size limit). Returns
  // the pid or the reason it failed.
  [[nodiscard]] virtual boost::system::result<pid_t, std::string> spawn(
      const LaunchPlan& plan, const std::filesystem::path& log_file) = 0;
  // Sends the signal to every process of the tree. A tree that is gone is
  // no error.
  virtual void signal_tree(pid_t leader, int signal) = 0;
  // True while any process of the tree runs (a zombie does not count).
  [[nodiscard]] virtual bool tree_alive(pid_t leader) = 0;
  // The processes of the tree that run at this moment, as the process
  // table shows them: for a report, never for a signal.
  [[nodiscard]] virtual std::vector<pid_t> tree_processes(pid_t leader) = 0;
  // Stops tracking a tree that has no process left.
  virtual void forget(pid_t leader) = 0;
  // The leaders that ended since the last call, with how they ended.
  [[nodiscard]] virtual std::vector<Reaped> reap_ended() = 0;
  // SIGKILL to every child of the manager that belongs to no tree it
  // tracks (the last step of a shutdown).
  virtual void kill_strays() = 0;
  // The tree's keeper does not answer: SIGCONT and SIGKILL to the keeper
  // itself, the manager's own child and not yet reaped, so that its pid
  // still names it. Its processes then come to the manager, which kills
  // them as strays as it reaps. A keeper already gone is no error.
  virtual void kill_keeper(pid_t leader) = 0;
  // True while the manager has a child of any kind, keeper or stray, that
  // it has not reaped.
  [[nodiscard]] virtual bool has_children() = 0;
};

// The real processes. Each action runs under a keeper (keeper.hpp): this
// executable in its hidden mode, the child subreaper of that action alone,
// which reaps the tree, reports over a socket pair and signals on order.
// The manager itself stays a subreaper too, so that if a keeper is killed
// the processes it leaves come to the manager, which kills them.
class PosixProcessControl final : public ProcessControl {
 public:
  // Log files are opened inside log_directory, a descriptor of a trusted
  // directory, and moved aside there once they would pass
  // action_log_max_bytes (0: never); keepers run keeper_program (the
  // manager's own executable), each with children_open_files as its
  // open-file limit when given (the one the manager was started with).
  PosixProcessControl(boost::asio::any_io_executor executor, int log_directory,
                      std::filesystem::path keeper_program, std::uint64_t action_log_max_bytes,
                      std::optional<rlimit> children_open_files = std::nullopt);
  ~PosixProcessControl() override;
  PosixProcessControl(const PosixProcessControl&) = delete;
  PosixProcessControl& operator=(const PosixProcessControl&) = delete;

  // Called on the executor whenever a keeper has something to report; the
  // server reaps then, as it does on SIGCHLD.
  void on_report(std::function<void()> wake) { wake_ = std::move(wake); }

  [[nodiscard]] boost::system::result<pid_t, std::string> spawn(
      const LaunchPlan& plan, const std::filesystem::path& log_file) override;
  void signal_tree(pid_t leader, int signal) override;
  [[nodiscard]] bool tree_alive(pid_t leader) override;
  [[nodiscard]] std::vector<pid_t> tree_processes(pid_t leader) override;
  void forget(pid_t leader) override;
  [[nodiscard]] std::vector<Reaped> reap_ended() override;
  void kill_strays() override;
  void kill_keeper(pid_t leader) override;
  [[nodiscard]] bool has_children() override;

 private:
  struct Keeper;
  void watch(pid_t leader);
  void take_reports(Keeper& keeper);
  // False when it ended before reporting all (killed from outside).
  bool keeper_ended(pid_t keeper, WaitStatus status);
  void log_trouble(const Keeper& keeper, const KeeperReport& report) const;

  boost::asio::any_io_executor executor_;
  int log_directory_;
  std::filesystem::path keeper_program_;
  std::uint64_t action_log_max_bytes_;
  std::optional<rlimit> children_open_files_;
  pid_t self_;
  std::function<void()> wake_;
  // Keepers by the pid of their leader.
  std::map<pid_t, std::unique_ptr<Keeper>> keepers_;
  // Keepers started and not yet reaped, by their own pid.
  std::set<pid_t> keeper_pids_;
  std::uint64_t next_serial_ = 1;
  // Leaders whose end was reported and not yet handed out.
  std::vector<Reaped> ended_;
};

// The per-action log file's name: the action name with every byte outside
// [A-Za-z0-9_-] (and a leading '.') written as %XX, so that any name maps to
// one file inside the log directory and never to a path elsewhere.
[[nodiscard]] std::string log_file_name(std::string_view action_name);

}  // namespace kelo_proc_dev
