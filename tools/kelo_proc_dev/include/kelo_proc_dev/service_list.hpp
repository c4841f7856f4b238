// The manager's own method service.list, which the product's client does
// not use: every stored service with its state and the pids of its running
// action processes, for `kelo_proc_dev --status` and the STATUS= line a
// service manager shows. The records are the wire form of its result, read
// and written by openrpc's described-record I/O.
#pragma once

#include <boost/describe/class.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelo_proc_dev {

inline constexpr std::string_view service_list_method = "service.list";

struct ServiceListEntry {
  std::string context;
  std::string name;
  std::string state;
  std::vector<std::int64_t> pids;
  friend bool operator==(const ServiceListEntry&, const ServiceListEntry&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceListEntry, (), (context, name, state, pids))

// Ordered by context, then name.
struct ServiceListOutput {
  std::vector<ServiceListEntry> services;
  friend bool operator==(const ServiceListOutput&, const ServiceListOutput&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceListOutput, (), (services))

// The STATUS= text for a service manager: how many services there are and
// each one's state, such as "2 services: core/kelo_orv running, core/other
// exited"; names are shown with control characters escaped. Long lists are
// cut after `max_shown` services with "…".
[[nodiscard]] std::string status_summary(const ServiceListOutput& list, std::size_t max_shown = 8);

}  // namespace kelo_proc_dev
