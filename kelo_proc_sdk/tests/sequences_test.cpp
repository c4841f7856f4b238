// The register-and-start and stop sequences against a scripted process
// manager, for every outcome reached without a pause between polls.
#include "one_action.hpp"
#include "peer_session.hpp"
#include <kelo_proc_sdk/manager_error.hpp>
#include <kelo_proc_sdk/sequences.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kelo_proc_sdk {
namespace {

using test_support::action;
using test_support::request;
using test_support::result;
using test_support::rpc_error;
using test_support::Script;

// Two actions and a service named like the name input, unless a case says
// otherwise.
ServiceRegistration registration(std::string service_name = "svc") {
  // Each call gives a fresh value, so a test can alter its copy, as the row without actions does.
  // The service lists the names of the two actions in the same order as the action records.
  ServiceRegistration r;
  r.context_name = "core";
  r.service.name = std::move(service_name);
  r.service.actions = StringList{"a1", "a2"};
  r.service.description = "Kelo \xe2\x80\x94 svc";
  ActionSpec first = action("a1", "/bin/a1");
  // Only the first action gets an interpreter, so the two expected action.set bodies cover both a
  // member that is sent and an unset one that is left out.
  first.interpreter = "exec";
  r.actions = {first, action("a2", "/bin/a2")};
  return r;
}

// Bodies are compared as whole strings, so spacing and member order count: the names within each
// object stand in alphabetical order. The id belongs to the text too, and starts at 1 with each
// new client.
const std::string set_a1 =
    request("action.set", R"({"spec":{"interpreter":"exec","name":"a1","script":"/bin/a1"}})", 1);
const std::string set_a2 = request("action.set", R"({"spec":{"name":"a2","script":"/bin/a2"}})", 2);
// An ordinary literal, because a raw one would keep \xe2 as four characters. The space after \x94
// also matters: a hex escape takes in every hex digit that follows it.
const std::string set_svc =
    request("service.set",
            "{\"config\":{\"context_name\":\"core\",\"service\":{\"actions\":[\"a1\",\"a2\"],"
            "\"description\":\"Kelo \xe2\x80\x94 svc\",\"name\":\"svc\"}}}",
            3);
// The id 4 holds only after two action.set calls and one service.set; the row without actions has
// to build its own restart request with id 2.
const std::string restart_svc = request("service.restart", R"({"name":"svc"})", 4);
std::string status_svc(std::uint64_t id) {
  return request("service.status", R"({"name":"svc"})", id);
}

const Script set_ok = result(R"({"ok":true})");
const Script restart_ok = result(R"({"job_id":7,"ok":true})");

// One row for either sequence. Request lists are complete, so a call too many fails the row just
// as a missing one does.
struct Case {
  const char* what;
  // Read by the register test only; the stop rows leave it empty.
  ServiceRegistration registration;
  // The last reply is repeated for requests past the end, so a surplus call is answered and then
  // shows up in the comparison of requests.
  std::vector<Script> replies;
  std::vector<std::string> requests;
  std::string error;               // empty: success
  std::vector<std::string> lines;  // written on success
};

// Call this once per session and after the run, since requests() stops the peer.
void check(const Case& c, const Result<>& outcome, const std::vector<std::string>& lines,
           test_support::PeerSession& peer) {
  // The streamed message is evaluated only when the expectation fails, so error() is not read on a
  // success.
  if (c.error.empty()) {
    EXPECT_TRUE(outcome) << outcome.error().message;
  } else {
    // A fatal assertion leaves only this function: the caller goes on to its next row, while the
    // lines and requests of this row stay unchecked.
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, c.error);
    // The message already holds the whole text, prefix and reason, so no separate causes are
    // expected beside it.
    EXPECT_TRUE(outcome.error().causes.empty());
  }
  // Failing rows list no lines, so this also checks that a failed sequence has reported nothing.
  EXPECT_EQ(lines, c.lines);
  EXPECT_EQ(peer.requests(), c.requests);
}

TEST(RegisterAndStart, CallsInOrderAndReportsEachOutcome) {
  ServiceRegistration no_actions = registration();
  no_actions.actions.clear();
  // Resetting the optional leaves "actions" out of the service.set body altogether; an empty list
  // would be a different request.
  no_actions.service.actions.reset();
  // The definition is called "defined" while the sequence is still given "svc", which shows which
  // of the two names the error message takes.
  ServiceRegistration other_definition_name = registration("defined");

  // Replies and requests pair up one to one, and a failing row ends at the call that failed, which
  // proves that nothing follows it. Success hangs on the state word: "ok":false and a pid of -1
  // change nothing. But a result must first fit its record, so a pid of 1.5 fails even though the
  // state says running.
  const Case cases[] = {
      {"running at once, with a pid",
       registration(),
       {set_ok, set_ok, set_ok, restart_ok, result(R"({"state":"running","pid":42})")},
       {set_a1, set_a2, set_svc, restart_svc, status_svc(5)},
       "",
       {"svc started (pid: Some(42))\n"}},
      {"ok counts as running; no pid",
       registration(),
       {set_ok, set_ok, set_ok, restart_ok, result(R"({"state":"ok","restarts":3})")},
       {set_a1, set_a2, set_svc, restart_svc, status_svc(5)},
       "",
       {"svc started (pid: None)\n"}},
      {"results saying not ok are still success",
       registration(),
       {result(R"({"ok":false})"), result(R"({"ok":false})"), result(R"({"ok":false})"),
        result(R"({"job_id":0,"ok":false})"), result(R"({"state":"running","pid":-1})")},
       {set_a1, set_a2, set_svc, restart_svc, status_svc(5)},
       "",
       {"svc started (pid: Some(-1))\n"}},
      {"no actions: service.set comes first",
       no_actions,
       {set_ok, restart_ok, result(R"({"state":"running","pid":1})")},
       {request("service.set",
                "{\"config\":{\"context_name\":\"core\",\"service\":{"
                "\"description\":\"Kelo \xe2\x80\x94 svc\",\"name\":\"svc\"}}}",
                1),
        request("service.restart", R"({"name":"svc"})", 2),
        request("service.status", R"({"name":"svc"})", 3)},
       "",
       {"svc started (pid: Some(1))\n"}},
      {"failed state",
       registration(),
       {set_ok, set_ok, set_ok, restart_ok, result(R"({"state":"failed","pid":9})")},
       {set_a1, set_a2, set_svc, restart_svc, status_svc(5)},
       "svc: startup failed \xe2\x80\x94 state 'failed'",
       {}},
      {"error state",
       registration(),
       {set_ok, set_ok, set_ok, restart_ok, result(R"({"state":"error"})")},
       {set_a1, set_a2, set_svc, restart_svc, status_svc(5)},
       "svc: startup failed \xe2\x80\x94 state 'error'",
       {}},
      {"the first action fails at the HTTP level",
       registration(),
       {Script::respond(500, "oops")},
       {set_a1},
       "action_set failed for a1: Transport error: HTTP 500 Internal Server Error from /rpc: oops",
       {}},
      {"the second action fails: nothing after it is sent",
       registration(),
       {set_ok, rpc_error(-32000, "no such interpreter")},
       {set_a1, set_a2},
       "action_set failed for a2: RPC error -32000: no such interpreter",
       {}},
      {"service.set fails; the message names the name input",
       other_definition_name,
       {set_ok, set_ok, rpc_error(-32602, "Invalid params")},
       {set_a1, set_a2,
        request("service.set",
                "{\"config\":{\"context_name\":\"core\",\"service\":{\"actions\":[\"a1\",\"a2\"],"
                "\"description\":\"Kelo \xe2\x80\x94 svc\",\"name\":\"defined\"}}}",
                3)},
       "service_set failed for svc: RPC error -32602: Invalid params",
       {}},
      {"service.restart fails",
       registration(),
       {set_ok, set_ok, set_ok, result(R"({"ok":true})")},
       {set_a1, set_a2, set_svc, restart_svc},
       "service_restart failed for svc: Deserialization error: Failed to deserialize result: "
       "job_id: missing required member",
       {}},
      {"service.status fails: the message names no service",
       registration(),
       {set_ok, set_ok, set_ok, restart_ok, result("null")},
       {set_a1, set_a2, set_svc, restart_svc, status_svc(5)},
       "service_status failed: Invalid response: Response contains neither result nor error",
       {}},
      {"a status result that does not fit",
       registration(),
       {set_ok, set_ok, set_ok, restart_ok, result(R"({"state":"running","pid":1.5})")},
       {set_a1, set_a2, set_svc, restart_svc, status_svc(5)},
       "service_status failed: Deserialization error: Failed to deserialize result: pid: "
       "expected a signed 64-bit integer, got a floating-point number",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new peer and client for each row: replies start from the first again and ids from 1.
    test_support::PeerSession peer(c.replies);
    Result<> outcome;
    std::vector<std::string> lines;
    peer.run([&](const OpenRpcClient& client) -> boost::asio::awaitable<void> {
      // The limit is 30 seconds, longer than the 20 that run() allows, so a sequence that wrongly
      // kept polling would fail at the run's deadline and not with a startup timeout. The sink
      // copies each line, as it is handed only a view.
      outcome =
          co_await register_and_start(client, c.registration, "svc", 30,
                                      [&](std::string_view line) { lines.emplace_back(line); });
    });
    check(c, outcome, lines, peer);
  }
}

// The check before the stop is request 1, the stop request 2, and the first poll request 3. A
// service found stopped ends the sequence after request 1.
const std::string status_kelo_1 = request("service.status", R"({"name":"kelo_orv"})", 1);
const std::string stop_kelo_2 = request("service.stop", R"({"name":"kelo_orv"})", 2);
std::string status_kelo(std::uint64_t id) {
  return request("service.status", R"({"name":"kelo_orv"})", id);
}
// A count of zero is a valid answer; a result that lacks the member is an error, as a row below
// shows.
const Script stop_ok = result(R"({"ok":true,"cancelled":0})");

// The same word can mean different things before and after the stop request: "failed" at first
// merely leads to the stop, but ends the wait with an error afterwards. Words are matched with
// their case, so "Exited" does not count as stopped.
TEST(StopAndWait, ChecksStopsAndReportsEachOutcome) {
  const Case cases[] = {
      {"exited: nothing is sent",
       {},
       {result(R"({"state":"exited"})")},
       {status_kelo_1},
       "",
       {"kelo_orv is already stopped\n"}},
      {"halted: nothing is sent",
       {},
       {result(R"({"state":"halted","pid":3})")},
       {status_kelo_1},
       "",
       {"kelo_orv is already stopped\n"}},
      {"created: nothing is sent",
       {},
       {result(R"({"state":"created"})")},
       {status_kelo_1},
       "",
       {"kelo_orv is already stopped\n"}},
      {"running, then exited at the first poll",
       {},
       {result(R"({"state":"running","pid":4})"), stop_ok, result(R"({"state":"exited"})")},
       {status_kelo_1, stop_kelo_2, status_kelo(3)},
       "",
       {"kelo_orv stopped\n"}},
      {"no state: the stop is sent",
       {},
       {result("{}"), stop_ok, result(R"({"state":"halted"})")},
       {status_kelo_1, stop_kelo_2, status_kelo(3)},
       "",
       {"kelo_orv stopped\n"}},
      {"Exited in another case is not stopped before the stop",
       {},
       {result(R"({"state":"Exited"})"), stop_ok, result(R"({"state":"exited"})")},
       {status_kelo_1, stop_kelo_2, status_kelo(3)},
       "",
       {"kelo_orv stopped\n"}},
      {"failed before the stop is not stopped, and failed after it is an error",
       {},
       {result(R"({"state":"failed"})"), stop_ok, result(R"({"state":"failed"})")},
       {status_kelo_1, stop_kelo_2, status_kelo(3)},
       "kelo_orv: stop failed \xe2\x80\x94 state 'failed'",
       {}},
      {"error while waiting",
       {},
       {result(R"({"state":"running"})"), stop_ok, result(R"({"state":"error"})")},
       {status_kelo_1, stop_kelo_2, status_kelo(3)},
       "kelo_orv: stop failed \xe2\x80\x94 state 'error'",
       {}},
      {"the first status call fails",
       {},
       {rpc_error(-32601, "Method not found")},
       {status_kelo_1},
       "service_status failed for kelo_orv: RPC error -32601: Method not found",
       {}},
      {"the stop request fails",
       {},
       {result(R"({"state":"running"})"), rpc_error(-32000, "busy")},
       {status_kelo_1, stop_kelo_2},
       "service_stop failed for kelo_orv: RPC error -32000: busy",
       {}},
      {"a stop result without cancelled",
       {},
       {result(R"({"state":"running"})"), result(R"({"ok":true})")},
       {status_kelo_1, stop_kelo_2},
       "service_stop failed for kelo_orv: Deserialization error: Failed to deserialize result: "
       "cancelled: missing required member",
       {}},
      {"a poll fails: the message names no service",
       {},
       {result(R"({"state":"running"})"), stop_ok, Script::respond(404, "not found")},
       {status_kelo_1, stop_kelo_2, status_kelo(3)},
       "service_status failed: Transport error: HTTP 404 Not Found from /rpc: not found",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::PeerSession peer(c.replies);
    Result<> outcome;
    std::vector<std::string> lines;
    peer.run([&](const OpenRpcClient& client) -> boost::asio::awaitable<void> {
      // Fifteen seconds is below the 20 of run(), so a wait that never ended would come back as a
      // stop timeout.
      outcome = co_await stop_and_wait(client, "kelo_orv", 15,
                                       [&](std::string_view line) { lines.emplace_back(line); });
    });
    check(c, outcome, lines, peer);
  }
}

// What a program compares a sequence's error with: the failing call's code,
// or the sequence's own for a wait that failed or ran out; value() throws it.
// The limits are std::chrono lengths, and the stop goes through a completion
// token.
TEST(Sequences, KeepTheCodeOfWhatFailed) {
  using namespace std::chrono_literals;
  using boost::system::error_code;
  using boost::system::error_condition;
  struct Row {
    const char* what;
    bool start;
    std::chrono::milliseconds limit;
    std::vector<Script> replies;
    // The exact code, value and category both.
    error_code code;
    // A condition the code must also match, by which a caller can test for a kind of failure
    // without knowing the category it came from. Rows with no broader condition name the code's
    // own default.
    error_condition also;
  };
  // In the 100ms row the first poll starts at once and gets "stopping"; the deadline has passed by
  // the time another is due after the pause. The same 100ms also bounds each call, so the peer has
  // to answer within it.
  const Row rows[] = {
      {"the service was never set",
       true,
       30s,
       {set_ok, set_ok, set_ok, rpc_error(-32001, "service svc is not set")},
       error_code(-32001, openrpc::rpc_category()),
       ManagerError::service_not_set},
      {"the service fails to start",
       true,
       30s,
       {set_ok, set_ok, set_ok, restart_ok, result(R"({"state":"failed"})")},
       SequenceError::startup_failed,
       make_error_code(SequenceError::startup_failed).default_error_condition()},
      {"another user's manager refuses",
       false,
       15s,
       {Script::respond(403, "not yours")},
       openrpc::make_http_error_code(403),
       boost::system::errc::permission_denied},
      {"the service fails to stop",
       false,
       15s,
       {result(R"({"state":"running"})"), stop_ok, result(R"({"state":"error"})")},
       SequenceError::stop_failed,
       make_error_code(SequenceError::stop_failed).default_error_condition()},
      {"the service does not stop in time",
       false,
       100ms,
       {result(R"({"state":"running"})"), stop_ok, result(R"({"state":"stopping"})")},
       SequenceError::stop_timeout,
       boost::system::errc::timed_out},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    test_support::PeerSession peer(row.replies);
    Result<> outcome;
    peer.run([&](const OpenRpcClient& client) -> boost::asio::awaitable<void> {
      // The lines written are checked by the tests above; here only the error counts.
      const auto ignore = [](std::string_view) {};
      if (row.start) {
        outcome = co_await register_and_start(client, registration(), "svc", row.limit, ignore);
      } else {
        // The operation completes with a single Result, so as_tuple yields a tuple of one element,
        // unpacked here.
        auto [stopped] = co_await stop_and_wait(client, "svc", row.limit, ignore,
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
        outcome = std::move(stopped);
      }
    });
    // Being in the test body itself, this ends the whole test at the first row that succeeds,
    // before error() is read.
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, row.code) << outcome.error().message;
    EXPECT_EQ(outcome.error().code, row.also);
    try {
      outcome.value();
      ADD_FAILURE() << "value() did not throw";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), row.code);
      // Only the start is compared, because system_error adds the code's own text after the
      // message.
      EXPECT_TRUE(std::string_view(e.what()).starts_with(outcome.error().message)) << e.what();
    }
  }
}

// A limit given as a std::chrono length is named as given in the messages.
TEST(Sequences, ALengthIsNamedAsGiven) {
  using namespace std::chrono_literals;
  struct Row {
    // Seconds in floating point, so that one column can hold lengths from a microsecond to a
    // million hours without truncation.
    std::chrono::duration<long double> length;
    const char* text;
    bool limited;
  };
  // Whole seconds are named in seconds, others in milliseconds: 1500ms stays as it is. A
  // microsecond is rounded up to 1ms and not down to zero, and a negative length becomes 0s. A
  // million hours, 3,600,000,000 seconds, counts as no limit.
  const Row rows[] = {
      {30s, "30s", true},
      {1500ms, "1500ms", true},
      {1us, "1ms", true},
      {0s, "0s", true},
      {-1s, "0s", true},
      {std::chrono::hours(24), "86400s", true},
      {std::chrono::hours(1) * 1000000, "no limit", false},
  };
  for (const Row& row : rows) {
    const auto limit = detail::limit_of(row.length);
    EXPECT_EQ(limit.text, row.text);
    // An empty length stands for no limit, which differs from a limit of zero: 0s and -1s must
    // still hold a value.
    EXPECT_EQ(limit.length.has_value(), row.limited) << row.text;
  }
}

}  // namespace
}  // namespace kelo_proc_sdk
