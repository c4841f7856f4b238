// A ProcessControl that starts nothing: it hands out pids, records every
// signal, and lets the test decide when and how each process ends.
#pragma once

#include <sys/wait.h>

#include <kelo_proc_dev/process_control.hpp>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kelo_proc_dev::testing {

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
  void signal_group(pid_t pid, int signal) override { signals.emplace_back(pid, signal); }
  std::optional<ExitStatus> poll_exit(pid_t pid) override {
    const auto found = ended.find(pid);
    if (found == ended.end())
      return std::nullopt;
    ExitStatus status = found->second;
    ended.erase(found);
    live.erase(pid);
    return status;
  }

  // Marks the process as ended; the supervisor sees it at its next reap.
  void end(pid_t pid, int exit_code) { ended[pid] = ExitStatus{W_EXITCODE(exit_code, 0)}; }
  void kill_by(pid_t pid, int signal) { ended[pid] = ExitStatus{signal}; }
  [[nodiscard]] bool signalled(pid_t pid, int signal) const {
    for (const auto& entry : signals) {
      if (entry == std::pair{pid, signal})
        return true;
    }
    return false;
  }

  pid_t next_pid = 1000;
  std::set<pid_t> live;
  std::map<pid_t, ExitStatus> ended;
  std::set<std::string> unrunnable;
  std::vector<std::string> spawned;
  std::vector<std::filesystem::path> log_files;
  std::vector<std::pair<pid_t, int>> signals;
};

}  // namespace kelo_proc_dev::testing
