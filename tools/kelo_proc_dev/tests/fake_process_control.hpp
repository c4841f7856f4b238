// A ProcessControl that starts nothing: it hands out pids, records every
// signal, and lets the test decide when and how each process ends, and
// whether descendants of an ended one run on.
#pragma once

#include <kelo_proc_dev/process_control.hpp>

#include <sys/wait.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kelo_proc_dev::test_support {

class FakeProcessControl final : public ProcessControl {
 public:
  boost::system::result<pid_t, std::string> spawn(const LaunchPlan& plan,
                                                  const std::filesystem::path& log_file) override {
    spawned.push_back(plan.name);
    log_files.push_back(log_file);
    if (unrunnable.count(plan.script) != 0)
      return std::string("cannot run " + plan.script);
    const pid_t pid = next_pid++;
    live.insert(pid);
    return pid;
  }
  void signal_tree(pid_t leader, int signal) override { signals.emplace_back(leader, signal); }
  bool tree_alive(pid_t leader) override {
    return live.count(leader) != 0 || descendants.count(leader) != 0;
  }
  std::vector<pid_t> tree_processes(pid_t leader) override {
    const auto found = processes.find(leader);
    return found == processes.end() ? std::vector<pid_t>{} : found->second;
  }
  void forget(pid_t leader) override { forgotten.push_back(leader); }
  std::vector<Reaped> reap_ended() override {
    std::vector<Reaped> reaped;
    for (const auto& [pid, status] : ended) {
      reaped.push_back({pid, status});
      live.erase(pid);
    }
    ended.clear();
    return reaped;
  }
  void kill_strays() override { ++stray_kills; }
  void kill_keeper(pid_t leader) override { killed_keepers.push_back(leader); }
  bool has_children() override { return !live.empty(); }

  // Marks the process as ended; the supervisor sees it at its next reap.
  void end(pid_t pid, int exit_code) { ended[pid] = WaitStatus{W_EXITCODE(exit_code, 0)}; }
  void kill_by(pid_t pid, int signal) { ended[pid] = WaitStatus{signal}; }
  [[nodiscard]] bool signalled(pid_t pid, int signal) const {
    for (const auto& entry : signals) {
      if (entry == std::pair{pid, signal})
        return true;
    }
    return false;
  }

  pid_t next_pid = 1000;
  std::set<pid_t> live;
  // Leaders whose tree holds descendants that run on after them.
  std::set<pid_t> descendants;
  // What tree_processes reports of a tree.
  std::map<pid_t, std::vector<pid_t>> processes;
  std::map<pid_t, WaitStatus> ended;
  std::set<std::string> unrunnable;
  std::vector<std::string> spawned;
  std::vector<std::filesystem::path> log_files;
  std::vector<std::pair<pid_t, int>> signals;
  std::vector<pid_t> forgotten;
  int stray_kills = 0;
  std::vector<pid_t> killed_keepers;
};

}  // namespace kelo_proc_dev::test_support
