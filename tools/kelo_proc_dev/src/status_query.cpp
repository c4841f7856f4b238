#include <kelo_log/stream.hpp>
#include <kelo_proc_dev/status_query.hpp>
#include <openrpc/call.hpp>
#include <openrpc/printable.hpp>
#include <openrpc/transport.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/describe/class.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iterator>
#include <vector>

namespace kelo_proc_dev {
namespace {

// A manager that took the connection but never answers must not hang a
// script that asks.
constexpr std::chrono::seconds query_time_limit{10};

struct NoParams {};
BOOST_DESCRIBE_STRUCT(NoParams, (), ())

bool is_running(const ServiceListEntry& entry) {
  return entry.state == "running";
}

std::string pids_text(const std::vector<std::int64_t>& pids) {
  if (pids.empty())
    return "no process";
  return fmt::format("{} {}", pids.size() == 1 ? "pid" : "pids", fmt::join(pids, " "));
}

std::string table(const std::vector<ServiceListEntry>& services) {
  struct Row {
    std::string service, context, state, pids;
  };
  std::vector<Row> rows{{"SERVICE", "CONTEXT", "STATE", "PIDS"}};
  for (const ServiceListEntry& entry : services) {
    rows.push_back({openrpc::escape_controls(entry.name), openrpc::escape_controls(entry.context),
                    openrpc::escape_controls(entry.state),
                    entry.pids.empty() ? "-" : fmt::format("{}", fmt::join(entry.pids, " "))});
  }
  std::size_t service_width = 0, context_width = 0, state_width = 0;
  for (const Row& row : rows) {
    service_width = std::max(service_width, row.service.size());
    context_width = std::max(context_width, row.context.size());
    state_width = std::max(state_width, row.state.size());
  }
  std::string out;
  for (const Row& row : rows) {
    fmt::format_to(std::back_inserter(out), "{:<{}}  {:<{}}  {:<{}}  {}\n", row.service,
                   service_width, row.context, context_width, row.state, state_width, row.pids);
  }
  return out;
}

StatusReport named_report(const ServiceListOutput& list, const std::string& name) {
  std::vector<const ServiceListEntry*> found;
  for (const ServiceListEntry& entry : list.services) {
    if (entry.name == name)
      found.push_back(&entry);
  }
  if (found.empty()) {
    return {{},
            fmt::format("kelo_proc_dev: no service named {}\n", openrpc::escape_controls(name)),
            status_exit::unknown_service};
  }
  StatusReport report;
  for (const ServiceListEntry* entry : found) {
    // The same name in several contexts: each line says which one it is.
    const std::string shown = found.size() == 1
                                  ? openrpc::escape_controls(entry->name)
                                  : fmt::format("{}/{}", openrpc::escape_controls(entry->context),
                                                openrpc::escape_controls(entry->name));
    fmt::format_to(std::back_inserter(report.output), "{}: {} ({})\n", shown,
                   openrpc::escape_controls(entry->state), pids_text(entry->pids));
    if (!is_running(*entry))
      report.exit_status = status_exit::not_running;
  }
  return report;
}

boost::asio::awaitable<StatusReport> query(std::string socket, std::optional<std::string> name) {
  auto transport = co_await openrpc::OpenRpcTransport::connect(socket);
  if (!transport) {
    co_return StatusReport{{},
                           fmt::format("kelo_proc_dev: cannot reach the manager on {}: {}\n",
                                       socket, transport.error()),
                           status_exit::failure};
  }
  const NoParams params;
  auto list = co_await openrpc::call<ServiceListOutput>(
      *transport, service_list_method, params, openrpc::ReplyDeadline::within(query_time_limit));
  if (!list) {
    co_return StatusReport{{},
                           fmt::format("kelo_proc_dev: {} on {} failed: {}\n", service_list_method,
                                       socket, list.error()),
                           status_exit::failure};
  }
  co_return status_report(*list, name);
}

}  // namespace

StatusReport status_report(const ServiceListOutput& list, const std::optional<std::string>& name) {
  if (name)
    return named_report(list, *name);
  if (list.services.empty())
    return {"no services\n", {}, status_exit::not_running};
  const bool all_running = std::all_of(list.services.begin(), list.services.end(), is_running);
  return {table(list.services), {}, all_running ? status_exit::running : status_exit::not_running};
}

int run_status_query(const std::filesystem::path& socket, const std::optional<std::string>& name) {
  boost::asio::io_context io;
  StatusReport report{
      {}, "kelo_proc_dev: the status query ended without an answer\n", status_exit::failure};
  boost::asio::co_spawn(io, query(socket.string(), name),
                        [&report](const std::exception_ptr& failure, StatusReport done) {
                          if (!failure)
                            report = std::move(done);
                        });
  io.run();
  (void)kelo_log::write_whole(stdout, report.output);
  (void)kelo_log::write_whole(stderr, report.error);
  return report.exit_status;
}

}  // namespace kelo_proc_dev
