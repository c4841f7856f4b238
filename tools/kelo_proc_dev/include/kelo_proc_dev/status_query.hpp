// `kelo_proc_dev --status [NAME] [--wait SECONDS]`: asks the manager on the
// socket for its services (service.list) and prints each one's state and
// pids, and each action's state, pid, uptime and restarts, with the exit
// status that scripts written for `systemctl is-active` expect; with a wait,
// it asks again until no service it is about is "starting".
#pragma once

#include <kelo_proc_dev/service_list.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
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
// every service, each with a row per action below it, 0 when each one is
// running, 3 otherwise (also when there is none). With a name: a line per
// service of that name ("kelo_orv: running (pid 41)") and one per action
// ("  kelo_orv: running, pid 41, uptime 01:02, restarts 0"), 0 when it
// runs, 3 when it does not, 4 when no service has the name. Only the state
// "running" counts as running.
[[nodiscard]] StatusReport status_report(const ServiceListOutput& list,
                                         const std::optional<std::string>& name);

// The manager's answer to service.list, or the line that says why there is
// none ("kelo_proc_dev: cannot reach the manager on …"); `reached` when it
// took the connection (so that it runs).
struct ServiceListAnswer {
  std::optional<ServiceListOutput> list;
  std::string error;
  bool reached = false;
};
[[nodiscard]] boost::asio::awaitable<ServiceListAnswer> ask_service_list(std::string socket);

// Whether no service the report is about (NAME's, or every one) is
// "starting".
[[nodiscard]] bool past_starting(const ServiceListOutput& list,
                                 const std::optional<std::string>& name);

// An uptime as ps shows elapsed time: "MM:SS", "HH:MM:SS", "D-HH:MM:SS".
[[nodiscard]] std::string elapsed_text(std::chrono::milliseconds elapsed);

// Asks the manager on `socket` and prints the report; returns its exit
// status, or 1 after an error naming the socket when it cannot be asked.
// For up to `wait` it asks again, every 200 ms, while the manager cannot be
// reached or a service the report is about is "starting"; then the last
// answer is the report, with its status (a service still starting: 3).
[[nodiscard]] int run_status_query(const std::filesystem::path& socket,
                                   const std::optional<std::string>& name,
                                   std::chrono::seconds wait = std::chrono::seconds(0));

}  // namespace kelo_proc_dev
