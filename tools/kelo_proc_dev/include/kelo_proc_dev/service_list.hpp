// The manager's own method service.list, which the product's client does
// not use: every stored service with its state and the pids of its running
// action processes, and its actions and log directory, for
// `kelo_proc_dev --status` and `--logs` and the STATUS= line a service
// manager shows. The records are the wire form of its result, read
// and written by openrpc's described-record I/O.
#pragma once

#include <boost/describe/class.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo_proc_dev {

inline constexpr std::string_view service_list_method = "service.list";

// One action of a service: its state word (service_state.hpp's
// ActionSnapshot), its running process and for how long, and how often its
// retry policy started it again.
struct ActionListEntry {
  std::string name;
  std::string state;
  std::optional<std::int64_t> pid;
  std::optional<std::int64_t> uptime_ms;
  std::int64_t restarts = 0;
  friend bool operator==(const ActionListEntry&, const ActionListEntry&) = default;
};
BOOST_DESCRIBE_STRUCT(ActionListEntry, (), (name, state, pid, uptime_ms, restarts))

// Optional members are what an older manager, still running after an
// upgrade, does not send.
struct ServiceListEntry {
  std::string context;
  std::string name;
  std::string state;
  std::vector<std::int64_t> pids;
  // Its actions in order; none before the service first started.
  std::optional<std::vector<ActionListEntry>> actions;
  friend bool operator==(const ServiceListEntry&, const ServiceListEntry&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceListEntry, (), (context, name, state, pids, actions))

// Ordered by context, then name.
struct ServiceListOutput {
  std::vector<ServiceListEntry> services;
  // Where the actions' log files are, for --logs.
  std::optional<std::string> log_dir;
  friend bool operator==(const ServiceListOutput&, const ServiceListOutput&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceListOutput, (), (services, log_dir))

// The STATUS= text for a service manager: how many services there are and
// each one's state, such as "2 services: core/kelo_orv running, core/other
// exited"; names are shown with control characters escaped. Long lists are
// cut after `max_shown` services with "…".
[[nodiscard]] std::string status_summary(const ServiceListOutput& list, std::size_t max_shown = 8);

}  // namespace kelo_proc_dev
