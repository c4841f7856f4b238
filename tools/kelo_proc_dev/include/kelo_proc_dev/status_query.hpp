// `kelo_proc_dev --status [NAME]`: asks the manager on the socket for its
// services (service.list) and prints each one's state and pids, with the
// exit status that scripts written for `systemctl is-active` expect.
#pragma once

#include <kelo_proc_dev/service_list.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace kelo_proc_dev {

namespace status_exit {
inline constexpr int running = 0;
// The manager could not be asked, or answered with an error.
inline constexpr int failure = 1;
inline constexpr int not_running = 3;
inline constexpr int unknown_service = 4;
}  // namespace status_exit

struct StatusReport {
  std::string output;  // for standard output
  std::string error;   // for standard error
  int exit_status = status_exit::running;
};

// What the query prints for the manager's answer. Without a name: a table of
// every service, 0 when each one is running, 3 otherwise (also when there is
// none). With a name: a line per service of that name ("kelo_orv: running
// (pid 41)"), 0 when it runs, 3 when it does not, 4 when no service has the
// name. Only the state "running" counts as running.
[[nodiscard]] StatusReport status_report(const ServiceListOutput& list,
                                         const std::optional<std::string>& name);

// Asks the manager on `socket` and prints the report; returns its exit
// status, or 1 after an error naming the socket when it cannot be asked.
[[nodiscard]] int run_status_query(const std::filesystem::path& socket,
                                   const std::optional<std::string>& name);

}  // namespace kelo_proc_dev
