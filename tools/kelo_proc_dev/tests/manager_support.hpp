// Support for tests that run the built kelo_proc_dev: the manager as a
// long-running child whose output goes to a file (never a pipe that could
// fill up and stall it), raw HTTP over its socket with plain POSIX calls,
// a service's status, and bounded waiting. Every wait has a deadline.
#pragma once

#include <kelo_testing/process.hpp>
#include <kelo_testing/temp_dir.hpp>
#include <kelo_testing/wait_until.hpp>

#include <boost/json/value.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelo_proc_dev::test_support {

using namespace std::chrono_literals;

using kelo_testing::directory_entries;
using kelo_testing::read_file;
using kelo_testing::TempDir;
using kelo_testing::wait_until;

// Writes an executable shell script and returns its path.
std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body);

[[nodiscard]] bool process_exists(pid_t pid);
// The running processes whose environment holds NAME=value: how a test finds
// every descendant of what it started, wherever they moved.
// Keepers (one per started action) run with their action's environment and
// count among them.
[[nodiscard]] std::vector<pid_t> processes_with_env(std::string_view name, std::string_view value);
// Whether the process is a keeper: kelo_proc_dev --keeper.
[[nodiscard]] bool is_keeper(pid_t pid);
// processes_with_env without the keepers: the actions' own processes.
[[nodiscard]] std::vector<pid_t> action_processes(std::string_view name, std::string_view value);

// One HTTP exchange: connects, writes the bytes, reads until the peer
// closes. Nothing when the connection fails or the time runs out.
[[nodiscard]] std::optional<std::string> http_exchange(const std::filesystem::path& socket,
                                                       const std::string& bytes,
                                                       std::chrono::milliseconds limit = 5s);

// A JSON-RPC call over its own connection; the parsed response, or null.
[[nodiscard]] boost::json::value rpc(const std::filesystem::path& socket, std::string_view method,
                                     std::string_view params_json);

// service.status of the named service: its result, or an empty object where
// the call fails (no answer, an error reply).
[[nodiscard]] boost::json::object service_status(const std::filesystem::path& socket,
                                                 std::string_view name);
// Its state, or "" where there is none.
[[nodiscard]] std::string service_state(const std::filesystem::path& socket, std::string_view name);
// Polls the service's state until it is `wanted` or the time is up.
[[nodiscard]] bool service_reaches(const std::filesystem::path& socket, std::string_view name,
                                   std::string_view wanted, std::chrono::milliseconds limit = 5s);

// A child process (kelo_testing's) with its own environment and stdout and
// stderr in a file, never a pipe; killed and reaped by the destructor if
// still running.
class ChildWithOutputFile {
 public:
  ChildWithOutputFile(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env, std::filesystem::path output);

  [[nodiscard]] pid_t pid() const { return child_.pid(); }
  void signal(int signal) { (void)child_.send_signal(signal); }
  // The exit status (or 128 + signal), or nothing if it was still running
  // when the time was up (it is killed then).
  [[nodiscard]] std::optional<int> wait(std::chrono::milliseconds limit = 10s);
  [[nodiscard]] std::string output() const { return read_file(output_); }

 private:
  std::filesystem::path output_;
  kelo_testing::ChildProcess child_;
};

// The socket of the manager whose KELO_SOCKET_DIR is `socket_dir`.
[[nodiscard]] std::filesystem::path socket_in(const std::filesystem::path& socket_dir);
// Whether a manager answers a call on the socket (any reply will do).
[[nodiscard]] bool answers(const std::filesystem::path& socket);

// The state directory of the managers on sockets under `socket_dir` in these
// tests (XDG_STATE_HOME is socket_dir/state).
[[nodiscard]] std::filesystem::path state_root_in(const std::filesystem::path& socket_dir);

// The manager under test, running as a child on a socket of its own in a
// private directory, with its state directory beside it.
class RunningManager {
 public:
  explicit RunningManager(const std::filesystem::path& socket_dir,
                          std::vector<std::string> args = {});
  // Asks a manager that still runs to stop what it started (SIGTERM, then
  // a bounded wait) before the process itself is killed.
  ~RunningManager();
  RunningManager(const RunningManager&) = delete;
  RunningManager& operator=(const RunningManager&) = delete;
  [[nodiscard]] const std::filesystem::path& socket() const { return socket_; }
  [[nodiscard]] std::filesystem::path log_dir() const;
  // Its snapshot; the journal is beside it.
  [[nodiscard]] std::filesystem::path state_file() const;
  [[nodiscard]] bool ready() const;
  ChildWithOutputFile& process() { return *process_; }
  [[nodiscard]] std::map<std::string, std::string> environment() const { return env_; }

 private:
  std::filesystem::path socket_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ChildWithOutputFile> process_;
};

// The path of one of the product's programs: the built one, or the one of
// that name in $KELO_E2E_BIN_DIR when that is set and not empty, so that the
// same tests can run against an installed package.
[[nodiscard]] std::string program_binary(const std::string& name, const std::string& built);

[[nodiscard]] std::string manager_binary();

}  // namespace kelo_proc_dev::test_support
