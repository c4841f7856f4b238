/*
 * Asks the manager for its service list over a socket and turns the answer into text and an exit
 * status. run_status_query blocks on its own io_context while query repeats ask until the answer
 * is final or the waiting time is over. ask joins two halves: ask_service_list talks to the
 * manager, while status_report and past_starting work on the list alone. Names, contexts and
 * states from the list are compared as they came, but pass through escape_controls on their way
 * into a report.
 */
#include <kelo_log/stream.hpp>
#include <kelo_proc_dev/status_query.hpp>
#include <openrpc/call.hpp>
#include <openrpc/printable.hpp>
#include <openrpc/transport.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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
// How often --wait asks again.
constexpr std::chrono::milliseconds wait_poll_interval{200};

struct NoParams {};
BOOST_DESCRIBE_STRUCT(NoParams, (), ())

bool is_running(const ServiceListEntry& entry) {
  // Any other state, "starting" included, counts as not running for the exit status.
  return entry.state == "running";
}

std::string pids_text(const std::vector<std::int64_t>& pids) {
  if (pids.empty())
    return "no process";
  return fmt::format("{} {}", pids.size() == 1 ? "pid" : "pids", fmt::join(pids, " "));
}

std::string uptime_text(const std::optional<std::int64_t>& uptime_ms) {
  return uptime_ms ? elapsed_text(std::chrono::milliseconds(*uptime_ms)) : "-";
}

// The result refers into the entry, which must outlive it. The empty list is static so that the
// reference stays valid after the return when an entry has no actions member.
const std::vector<ActionListEntry>& actions_of(const ServiceListEntry& entry) {
  static const std::vector<ActionListEntry> none;
  return entry.actions ? *entry.actions : none;
}

// Columns padded to their widest cell; the last one is not, and no line
// ends in spaces.
std::string aligned(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length: in a table with actions a service row has four cells and an
    // action row six. Taking the larger size keeps a short row from cutting off widths already
    // measured.
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i)
      widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      // The last cell is that of this row, not of the widest one: a service's pids end its line
      // unpadded even where action rows go on to uptime and restarts.
      if (i + 1 < row.size())
        fmt::format_to(std::back_inserter(line), "{:<{}}  ", row[i], widths[i]);
      else
        line += row[i];
    }
    // On a line of spaces alone the search gives npos, and npos + 1 wraps to 0, so the whole line
    // is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + "\n";
  }
  return out;
}

// A row per service, and below it a row per action, indented.
std::string table(const std::vector<ServiceListEntry>& services) {
  // Uptime and restarts are known per action only, so their headings appear just when at least one
  // service lists an action.
  const bool any_action = std::any_of(services.begin(), services.end(),
                                      [](const auto& entry) { return !actions_of(entry).empty(); });
  std::vector<std::vector<std::string>> rows;
  if (any_action)
    rows.push_back({"SERVICE", "CONTEXT", "STATE", "PIDS", "UPTIME", "RESTARTS"});
  else
    rows.push_back({"SERVICE", "CONTEXT", "STATE", "PIDS"});
  for (const ServiceListEntry& entry : services) {
    rows.push_back({openrpc::escape_controls(entry.name), openrpc::escape_controls(entry.context),
                    openrpc::escape_controls(entry.state),
                    entry.pids.empty() ? "-" : fmt::format("{}", fmt::join(entry.pids, " "))});
    for (const ActionListEntry& action : actions_of(entry)) {
      // The context cell stays empty to keep the later cells in their columns; the service's row
      // above already names the context.
      rows.push_back({"  " + openrpc::escape_controls(action.name), "",
                      openrpc::escape_controls(action.state),
                      action.pid ? fmt::format("{}", *action.pid) : "-",
                      uptime_text(action.uptime_ms), fmt::format("{}", action.restarts)});
    }
  }
  return aligned(rows);
}

// "  kelo_orv: running, pid 41, uptime 01:02, restarts 0"
std::string action_line(const ActionListEntry& action) {
  std::string line = fmt::format("  {}: {}", openrpc::escape_controls(action.name),
                                 openrpc::escape_controls(action.state));
  if (action.pid)
    fmt::format_to(std::back_inserter(line), ", pid {}", *action.pid);
  else
    line += ", no process";
  if (action.uptime_ms)
    fmt::format_to(std::back_inserter(line), ", uptime {}", uptime_text(action.uptime_ms));
  fmt::format_to(std::back_inserter(line), ", restarts {}\n", action.restarts);
  return line;
}

// The services a report with this name is about.
std::vector<const ServiceListEntry*> chosen(const ServiceListOutput& list,
                                            const std::optional<std::string>& name) {
  // The pointers lead into the list, so it must outlive them. Without a name every service is
  // chosen; a name can match several entries, one per context, and they keep the list's order.
  std::vector<const ServiceListEntry*> found;
  for (const ServiceListEntry& entry : list.services) {
    if (!name || entry.name == *name)
      found.push_back(&entry);
  }
  return found;
}

// The exit status keeps StatusReport's default unless a matching entry is not running; one such
// entry is enough, whatever the others do.
StatusReport named_report(const ServiceListOutput& list, const std::string& name) {
  const auto found = chosen(list, name);
  if (found.empty()) {
    return {{},
            fmt::format("kelo_proc_dev: no service named {}\n", openrpc::escape_controls(name)),
            status_exit::unknown_service};
  }
  StatusReport report;
  // With "cam" in contexts "a" and "b", the lines begin "a/cam: " and "b/cam: "; a single match is
  // shown as plain "cam: ".
  for (const ServiceListEntry* entry : found) {
    // The same name in several contexts: each line says which one it is.
    const std::string shown = found.size() == 1
                                  ? openrpc::escape_controls(entry->name)
                                  : fmt::format("{}/{}", openrpc::escape_controls(entry->context),
                                                openrpc::escape_controls(entry->name));
    fmt::format_to(std::back_inserter(report.output), "{}: {} ({})\n", shown,
                   openrpc::escape_controls(entry->state), pids_text(entry->pids));
    for (const ActionListEntry& action : actions_of(*entry))
      report.output += action_line(action);
    if (!is_running(*entry))
      report.exit_status = status_exit::not_running;
  }
  return report;
}

// One answer of the manager, and whether --wait would ask again: while it
// cannot be reached (it may be starting) or a service it is about starts.
struct Asked {
  StatusReport report;
  bool again = false;
};

boost::asio::awaitable<Asked> ask(const std::string& socket,
                                  const std::optional<std::string>& name) {
  auto answer = co_await ask_service_list(socket);
  // Only a failed connection is worth another try. A manager that was reached but gave no usable
  // list makes the failure final, even under --wait.
  if (!answer.list)
    co_return Asked{{{}, answer.error, status_exit::failure}, !answer.reached};
  co_return Asked{status_report(*answer.list, name), !past_starting(*answer.list, name)};
}

// The arguments are taken by value because the coroutine's frame must keep them across its
// suspensions. A wait of zero asks exactly once.
boost::asio::awaitable<StatusReport> query(std::string socket, std::optional<std::string> name,
                                           std::chrono::seconds wait) {
  // The end is fixed before the first ask, so time spent asking counts as waiting. It bounds the
  // pauses but does not cut short an ask under way, so the query can last longer than the wait.
  const auto wait_end = std::chrono::steady_clock::now() + wait;
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto asked = co_await ask(socket, name);
    const auto now = std::chrono::steady_clock::now();
    // When the time is up, the last report is returned as it is, so the caller sees "starting" or
    // the connection error rather than a separate timeout message.
    if (!asked.again || now >= wait_end)
      co_return std::move(asked.report);
    // The last pause is cut to the time left: with 50 ms to go it waits 50 ms, not 200, and then
    // asks once more.
    pause.expires_after(
        std::min<std::chrono::steady_clock::duration>(wait_poll_interval, wait_end - now));
    (void)co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}
}  // namespace

// Opens a new connection for each call. The error texts end in a newline, ready to be printed, and
// the last member of the answer says whether the connection was made, which decides if asking
// again makes sense.
boost::asio::awaitable<ServiceListAnswer> ask_service_list(std::string socket) {
  auto transport = co_await openrpc::OpenRpcTransport::connect(socket);
  if (!transport) {
    co_return ServiceListAnswer{std::nullopt,
                                fmt::format("kelo_proc_dev: cannot reach the manager on {}: {}\n",
                                            socket, transport.error()),
                                false};
  }
  const NoParams params;
  auto list = co_await openrpc::call<ServiceListOutput>(
      *transport, service_list_method, params, openrpc::ReplyDeadline::within(query_time_limit));
  if (!list) {
    co_return ServiceListAnswer{std::nullopt,
                                fmt::format("kelo_proc_dev: {} on {} failed: {}\n",
                                            service_list_method, socket, list.error()),
                                true};
  }
  co_return ServiceListAnswer{std::move(*list), {}, true};
}

// Fractions of a second are dropped, and larger units appear only when needed: 62 s gives "01:02",
// 3725 s gives "01:02:05" and 90061 s gives "1-01:01:01". For the last, 90061 / 3600 is 25 hours,
// and % 24 leaves 1 beside the day.
std::string elapsed_text(std::chrono::milliseconds elapsed) {
  const auto total = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  const auto days = total / 86400, hours = total / 3600 % 24, minutes = total / 60 % 60,
             seconds = total % 60;
  if (days > 0)
    return fmt::format("{}-{:02}:{:02}:{:02}", days, hours, minutes, seconds);
  if (hours > 0)
    return fmt::format("{:02}:{:02}:{:02}", hours, minutes, seconds);
  return fmt::format("{:02}:{:02}", minutes, seconds);
}

// Also true when nothing matches, so an unknown name or an empty list ends a --wait at once
// instead of using up its time.
bool past_starting(const ServiceListOutput& list, const std::optional<std::string>& name) {
  const auto found = chosen(list, name);
  return std::none_of(found.begin(), found.end(),
                      [](const ServiceListEntry* entry) { return entry->state == "starting"; });
}

StatusReport status_report(const ServiceListOutput& list, const std::optional<std::string>& name) {
  if (name)
    return named_report(list, *name);
  // Must come before the all_of below, which is true for an empty list and would report success
  // with no service there.
  if (list.services.empty())
    return {"no services\n", {}, status_exit::not_running};
  const bool all_running = std::all_of(list.services.begin(), list.services.end(), is_running);
  return {table(list.services), {}, all_running ? status_exit::running : status_exit::not_running};
}

int run_status_query(const std::filesystem::path& socket, const std::optional<std::string>& name,
                     std::chrono::seconds wait) {
  boost::asio::io_context io;
  // This failure stands unless the query completes: an exception from it leaves the report
  // untouched.
  StatusReport report{
      {}, "kelo_proc_dev: the status query ended without an answer\n", status_exit::failure};
  // The handler may hold the report by reference because it runs inside io.run(), before this
  // function returns.
  boost::asio::co_spawn(io, query(socket.string(), name, wait),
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
