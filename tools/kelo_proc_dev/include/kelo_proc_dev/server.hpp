// The manager as a server: claims its socket through the listener (which
// refuses to start beside a live instance), accepts connections up to its
// cap, checks each peer's uid before reading a byte, serves one coroutine
// per connection, reaps every descendant on SIGCHLD (it is their child
// subreaper), and on SIGINT, SIGTERM or SIGHUP (unless SIGHUP was ignored
// when it started) stops every service, removes its socket and lock file
// and ends, within the longest stop limit plus a second, and a second more
// for the strays that a killed keeper hands on. At start-up it takes what
// its state file holds (moved first from beside the socket, where an
// earlier version kept it) and starts again every service that was wanted
// started, or, when that state cannot be used, refuses every request with
// the reason; then it reports itself ready to a waiting service manager.
#pragma once

#include <kelo_proc_dev/limits.hpp>
#include <kelo_proc_dev/socket_activation.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kelo_proc_dev {

struct ServerOptions {
  std::filesystem::path socket_path;
  std::filesystem::path log_dir;
  // A request must arrive whole within this time, so a stalled peer does not
  // hold its descriptor for ever.
  std::chrono::milliseconds request_timeout{default_request_timeout_ms};
  // An action's log file is moved aside once a write would take it past
  // this size; 0: never.
  std::uint64_t action_log_max_bytes = default_action_log_max_bytes;
  // Where registrations and wanted states are kept (state_directory.hpp);
  // nothing: not kept.
  std::optional<std::filesystem::path> state_file;
  // Where an earlier version kept them: moved to state_file at the start.
  std::optional<std::filesystem::path> old_state_file;
  // NOTIFY_SOCKET of a service manager that waits for readiness (readiness.hpp).
  std::optional<std::string> notify_socket;
  // The socket a service manager handed over, served instead of binding
  // one at socket_path (which is then its path).
  std::optional<InheritedSocket> inherited_socket;
};

// The exit status when another manager holds the socket's path: starting
// again does not help until that one is stopped, so the service unit lists
// it among the statuses it does not restart on.
inline constexpr int socket_taken_status = 5;

// Runs the manager until SIGINT, SIGTERM or SIGHUP has been handled.
// Returns the process exit status: 0, 1 for an error, socket_taken_status.
[[nodiscard]] int run_server(const ServerOptions& options);

}  // namespace kelo_proc_dev
