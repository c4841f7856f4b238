// Whole requests, as bytes, through the manager's session, the HTTP layer,
// the JSON-RPC envelope and the methods, with a supervisor that starts
// nothing.
#include "fake_process_control.hpp"
#include "test_stream_peer.hpp"
#include <kelo_proc_dev/http_service.hpp>
#include <kelo_proc_dev/limits.hpp>
#include <kelo_proc_dev/manager.hpp>
#include <kelo_proc_dev/rpc.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace kelo_proc_dev {
namespace {

namespace json = boost::json;

// Content-Length is taken from the body itself, so the framing is right whatever the body holds:
// post("{}") declares 2. The default "Connection: close" ends the session after one reply; pass
// "keep-alive" to put more requests behind this one.
std::string post(std::string_view body, std::string_view target = "/rpc",
                 std::string_view method = "POST", std::string_view connection = "close") {
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: {}\r\n\r\n{}",
      method, target, body.size(), connection, body);
}

// Method, params and id are pasted in as raw JSON text, unescaped, and the doubled braces are
// fmt's way to write one. A string id must therefore bring its own quotes, and a test can pass an
// id or params of the wrong kind. call("service.list", "{}") gives
// {"jsonrpc":"2.0","method":"service.list","params":{},"id":7}.
std::string call(std::string_view method, std::string_view params, std::string_view id = "7") {
  return fmt::format(R"({{"jsonrpc":"2.0","method":"{}","params":{},"id":{}}})", method, params,
                     id);
}

// One HTTP response taken apart. A status of 0 means that too few bytes came to hold a status
// line.
struct Reply {
  unsigned status = 0;
  std::string head;
  std::string body;
};

// Works by position: in "HTTP/1.1 200" the version takes bytes 0 to 7 and the code bytes 9 to 11,
// hence the minimum of 12. Content-Length is not looked at, so the bytes must hold a single
// response; a second one would end up in the body.
Reply split(const std::string& raw) {
  Reply reply;
  if (raw.size() < 12)
    return reply;
  // Without a blank line find gives npos, and substr then takes all of the bytes as the head.
  const auto end_of_head = raw.find("\r\n\r\n");
  reply.head = raw.substr(0, end_of_head);
  reply.body = end_of_head == std::string::npos ? "" : raw.substr(end_of_head + 4);
  reply.status = static_cast<unsigned>(std::stoul(raw.substr(9, 3)));
  return reply;
}

// GoogleTest builds a new fixture for each test, so actions and services stored by one test are
// unknown to the next. Within a test every request is a connection of its own, but all of them
// reach the same manager and supervisor.
class RequestsTest : public ::testing::Test {
 protected:
  // For requests that must be answered, one per call. The checks are EXPECT because ASSERT cannot
  // be used in a function that returns a value; split copes with the empty bytes that may follow a
  // failed check.
  Reply send(const std::string& bytes) {
    const auto run = test_support::serve_over_test_stream(bytes, handler);
    EXPECT_TRUE(run.ended);
    EXPECT_FALSE(run.received.empty());
    return split(run.received);
  }
  // A JSON-RPC error also travels with status 200, so this serves successes and errors alike, and
  // the caller looks for "result" or "error". A notification has no body to parse: use send for
  // it.
  json::value rpc(const std::string& body) {
    auto reply = send(post(body));
    EXPECT_EQ(reply.status, 200u) << reply.head;
    return json::parse(reply.body);
  }

  // The order of the members matters: the supervisor is built from io's executor and control, the
  // manager from the supervisor, and destruction runs the other way round. No test here runs io,
  // so work queued on it stays pending; a test that ends a process calls supervisor.reap() itself.
  boost::asio::io_context io;
  test_support::FakeProcessControl control;
  Supervisor supervisor{io.get_executor(), control, "/logs"};
  Manager manager{supervisor};
  RpcHandler handler = [this](std::string_view body) { return handle_rpc(body, manager); };
};

// The path is judged before the method: GET on "/other" is 404, while GET on "/rpc" is 405 with
// the Allow header. The path must match exactly, so "/rpc/" is 404 too.
TEST_F(RequestsTest, HttpLevelRefusals) {
  struct Case {
    std::string request;
    unsigned status;
    std::string_view in_head;
  };
  // One byte over the limit, sent in two ways. With Content-Length the size is known from the
  // head; a chunked body announces no total, so there the limit has to be kept while reading. The
  // chunk's size line is hexadecimal, hence {:x}.
  const std::string huge(max_body_bytes + 1, ' ');
  const std::string small = call("service.status", R"({"name":"x"})");
  // JSON allows whitespace after the value, so padding with spaces reaches the limit and leaves
  // the request valid. The subtraction is unsigned: the short request must not be longer than the
  // limit. Service "x" does not exist, but that is a JSON-RPC error and still status 200.
  const std::string at_limit_body = small + std::string(max_body_bytes - small.size(), ' ');
  const Case cases[] = {
      {post("{}", "/other"), 404, ""},
      {post("{}", "/other", "GET"), 404, ""},
      {post("{}", "/rpc/", "POST"), 404, ""},
      {post("{}", "/rpc", "GET"), 405, "Allow: POST"},
      {post("{}", "/rpc", "PUT"), 405, "Allow: POST"},
      {post(huge), 413, ""},
      {"POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", huge.size(), huge),
       413, ""},
      {"NOT HTTP AT ALL\r\n\r\n", 400, ""},
      {"POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400, ""},
      // Exactly the limit is still served.
      {post(at_limit_body), 200, "application/json"},
  };
  for (const auto& c : cases) {
    const auto reply = send(c.request);
    // The cut keeps the oversized bodies out of a failure's message.
    EXPECT_EQ(reply.status, c.status) << c.request.substr(0, 60);
    EXPECT_NE(reply.head.find(c.in_head), std::string::npos) << reply.head;
  }
  // Checks the test's own arithmetic: a shorter body would be served as well and would prove
  // nothing about the limit.
  EXPECT_EQ(at_limit_body.size(), max_body_bytes);
}

// The codes follow the stages a request passes: -32700 when the text is not JSON, -32600 when the
// envelope is wrong, -32601 for an unknown method, -32602 for bad params, and -32001 when the
// params are fine but no such service exists. Params errors name the member by its full path, such
// as spec.retry_policy.delay_ms.
TEST_F(RequestsTest, JsonRpcErrorsNameWhatIsWrong) {
  struct Case {
    std::string body;
    std::int64_t code;
    std::string_view in_message;
  };
  const Case cases[] = {
      {"not json", -32700, "Parse error"},
      {R"({"jsonrpc":"2.0","method":"service.status")", -32700, "Parse error"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"a\xff\",\"id\":1}", -32700, "Parse error"},
      {"", -32700, "Parse error"},
      {"[]", -32600, "batch"},
      {"42", -32600, "object"},
      {R"({"jsonrpc":"1.0","method":"service.status","id":1})", -32600, R"("jsonrpc")"},
      {R"({"method":"service.status","id":1})", -32600, R"("jsonrpc")"},
      {R"({"jsonrpc":"2.0","id":1})", -32600, R"("method")"},
      {R"({"jsonrpc":"2.0","method":5,"id":1})", -32600, R"("method")"},
      {R"({"jsonrpc":"2.0","method":"service.status","params":3,"id":1})", -32600, R"("params")"},
      {R"({"jsonrpc":"2.0","method":"service.status","id":{}})", -32600, R"("id")"},
      {call("service.frob", "{}"), -32601, "service.frob"},
      {call("service.status", "{}"), -32602, "name"},
      {call("service.status", "[]"), -32602, "object"},
      {R"({"jsonrpc":"2.0","method":"service.status","id":1})", -32602, "missing"},
      {call("service.status", R"({"name":7})"), -32602, "name"},
      {call("service.stop", R"({"name":"x","remove_jobs":"yes"})"), -32602, "remove_jobs"},
      {call("action.set", R"({"spec":{"name":"a"}})"), -32602, "spec.script"},
      {call("action.set", R"({"spec":{"name":"a","script":5}})"), -32602, "spec.script"},
      {call("action.set", R"({"spec":{"name":"","script":"/bin/true"}})"), -32602, "spec.name"},
      {call("action.set", R"({"spec":{"name":"a","script":"/bin/true\u0000x"}})"), -32602,
       "spec.script"},
      {call("action.set", R"({"spec":{"name":"a","script":"/x","interpreter":"bash"}})"), -32602,
       "spec.interpreter"},
      {call("action.set", R"({"spec":{"name":"a","script":"/x","stop_signal":"SIGFOO"}})"), -32602,
       "spec.stop_signal"},
      {call("action.set", R"({"spec":{"name":"a","script":"/x","stop_timeout_ms":-1}})"), -32602,
       "spec.stop_timeout_ms"},
      {call("action.set", R"({"spec":{"name":"a","script":"/x","stop_timeout_ms":1.5}})"), -32602,
       "spec.stop_timeout_ms"},
      {call("action.set", R"({"spec":{"name":"a","script":"/x","stop_timeout_ms":)" +
                              std::string(1'000'000, '9') + "}}"),
       -32602,
       "spec.stop_timeout_ms: expected a signed 64-bit integer, got an integer beyond its range"},
      {call("action.set", R"({"spec":{"name":"a","script":"/x","retry_policy":{"delay_ms":-5}}})"),
       -32602, "spec.retry_policy.delay_ms"},
      {call("action.set", R"({"spec":{"name":"a","script":"/x","env":{"A=B":"c"}}})"), -32602,
       "spec.env"},
      {call("action.set", R"({"spec":{"name":"a","script":"/x","env":{"A":1}}})"), -32602,
       "spec.env.A"},
      {call("service.set", R"({"config":{"service":{"name":"s"}}})"), -32602,
       "config.context_name"},
      {call("service.set", R"({"config":{"context_name":"c","service":{"name":""}}})"), -32602,
       "config.service.name"},
      {call("service.status", R"({"name":"nobody"})"), -32001, "nobody"},
      {call("service.restart", R"({"name":"nobody","context":"core"})"), -32001, "core"},
  };
  for (const auto& c : cases) {
    const auto reply = rpc(c.body);
    SCOPED_TRACE(c.body.substr(0, 120));
    // ASSERT, because the at() calls below throw on anything but an object.
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply.at("jsonrpc"), "2.0");
    const auto& error = reply.at("error");
    EXPECT_EQ(error.at("code").as_int64(), c.code);
    EXPECT_NE(std::string(error.at("message").as_string()).find(c.in_message), std::string::npos)
        << error.at("message");
  }
}

// The last id is 2^64 - 1: it fits an unsigned 64-bit integer only, and a signed integer or a
// double would lose it. An id of null that is written out gets a reply, unlike a missing id, which
// makes the request a notification.
TEST_F(RequestsTest, ReplyCarriesTheRequestId) {
  for (std::string_view id : {R"("abc")", "7", "null", "18446744073709551615"}) {
    const auto reply = rpc(call("service.status", R"({"name":"nobody"})", id));
    EXPECT_EQ(reply.at("id"), json::parse(id));
  }
}

// An id that would not come back as sent is refused, and the reply stays
// JSON (no Infinity, no rounded digits).
TEST_F(RequestsTest, IdThatCannotBeEchoedExactlyIsRefused) {
  // Each id fails in its own way: 1e99999 is too large for a double, the thirty digits exceed 64
  // bits, 1.5 is not an integer, and -1e-400 is too small for a double and would turn into zero.
  for (std::string_view id : {"1e99999", "123456789012345678901234567890", "1.5", "-1e-400"}) {
    // Uses send rather than rpc because the check for "Infinity" needs the reply's text as it was
    // sent.
    const auto raw = send(post(call("service.status", R"({"name":"nobody"})", id)));
    const auto reply = json::parse(raw.body);
    EXPECT_EQ(reply.at("error").at("code"), -32600) << id;
    EXPECT_EQ(reply.at("id"), nullptr) << id;
    EXPECT_EQ(raw.body.find("Infinity"), std::string::npos) << raw.body;
  }
}

// The maxima are inclusive: 86400000 ms, which is 24 * 60 * 60 * 1000, is accepted and 86400001 is
// refused. 99999999999999999999 does not even fit 64 bits and must still be reported under the
// member's name. max_attempts refuses negative values but takes the largest signed 64-bit integer.
TEST_F(RequestsTest, ActionSetRefusesValuesBeyondTheirMaximaNamingTheMember) {
  struct Case {
    std::string_view members;  // inside "spec", after name and script
    std::string_view member;   // named in the message; empty: accepted
  };
  // The pair stands on both sides of the limit on names: one byte too long is refused, exactly the
  // limit is accepted.
  const std::string long_name(max_action_name_bytes + 1, 'n');
  const std::string longest_name(max_action_name_bytes, 'n');
  const Case cases[] = {
      {R"("stop_timeout_ms":9223372036854775807)", "spec.stop_timeout_ms"},
      {R"("stop_timeout_ms":10000000000000)", "spec.stop_timeout_ms"},
      {R"("stop_timeout_ms":86400001)", "spec.stop_timeout_ms"},
      {R"("stop_timeout_ms":99999999999999999999)", "spec.stop_timeout_ms"},
      {R"("stop_timeout_ms":86400000)", ""},
      {R"("retry_policy":{"delay_ms":9223372036854775807})", "spec.retry_policy.delay_ms"},
      {R"("retry_policy":{"max_delay_ms":9223372036854775807})", "spec.retry_policy.max_delay_ms"},
      {R"("retry_policy":{"stability_period_ms":9223372036854775807})",
       "spec.retry_policy.stability_period_ms"},
      {R"("retry_policy":{"stability_period_ms":-1})", "spec.retry_policy.stability_period_ms"},
      {R"("retry_policy":{"max_attempts":-1})", "spec.retry_policy.max_attempts"},
      {R"("retry_policy":{"delay_ms":86400000,"max_delay_ms":86400000,"stability_period_ms":86400000,"max_attempts":9223372036854775807})",
       ""},
  };
  for (const auto& c : cases) {
    // In the format string {}}}}} is the placeholder followed by two closing braces, for "spec"
    // and for params. The accepted cases all store action "a" again, which replaces it and does
    // not disturb the cases after them.
    const auto reply = rpc(call(
        "action.set", fmt::format(R"({{"spec":{{"name":"a","script":"/x",{}}}}})", c.members)));
    SCOPED_TRACE(c.members);
    if (c.member.empty()) {
      EXPECT_TRUE(reply.as_object().contains("result")) << reply;
      continue;
    }
    ASSERT_TRUE(reply.as_object().contains("error")) << reply;
    EXPECT_EQ(reply.at("error").at("code"), -32602);
    EXPECT_NE(std::string(reply.at("error").at("message").as_string()).find(c.member),
              std::string::npos)
        << reply;
  }
  for (const auto& [name, accepted] :
       {std::pair{long_name, false}, std::pair{longest_name, true}}) {
    const auto reply =
        rpc(call("action.set", fmt::format(R"({{"spec":{{"name":"{}","script":"/x"}}}})", name)));
    EXPECT_EQ(reply.as_object().contains("result"), accepted) << reply;
    if (!accepted) {
      EXPECT_NE(std::string(reply.at("error").at("message").as_string()).find("spec.name"),
                std::string::npos);
    }
  }
}

// These params lack the name and would bring -32602 if the request had an id. Without one not even
// the error is sent: the answer is 204 with no body.
TEST_F(RequestsTest, NotificationGetsNoContent) {
  const auto reply = send(post(R"({"jsonrpc":"2.0","method":"service.status","params":{}})"));
  EXPECT_EQ(reply.status, 204u);
  EXPECT_TRUE(reply.body.empty());
}

// The cuts fall three bytes before the end of the body, right after the request line ("POST /rpc
// HTTP/1.1" and its line end are 20 bytes), and before the first byte. Unlike a malformed request,
// an unfinished one gets no 400. send would not do here, since it expects some reply.
TEST_F(RequestsTest, CutOffRequestGetsNoReply) {
  const auto whole = post(call("service.status", R"({"name":"x"})"));
  for (const auto& bytes :
       {whole.substr(0, whole.size() - 3), whole.substr(0, 20), std::string()}) {
    const auto run = test_support::serve_over_test_stream(bytes, handler);
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.received, "") << bytes;
  }
}

TEST_F(RequestsTest, AKeptConnectionIsAnsweredInOrderUntilARequestClosesIt) {
  const auto status = call("service.status", R"({"name":"nobody"})", "1");
  // Four requests in one stream. The second asks to keep the connection but is refused for its
  // method, so exactly two responses may come back, 200 and then 405.
  const auto bytes = post(status, "/rpc", "POST", "keep-alive") +
                     post(status, "/rpc", "GET", "keep-alive") + post(status) +
                     post(status, "/rpc", "POST", "keep-alive");
  const auto run = test_support::serve_over_test_stream(bytes, handler);
  EXPECT_TRUE(run.ended);
  // The refusal closes the connection: what came after it is never read.
  const auto second = run.received.find("HTTP/1.1", 1);
  // The search for the second response starts at 1 to step over the first status line. The bytes
  // are then cut there, because split handles one response at a time.
  ASSERT_NE(second, std::string::npos) << run.received;
  EXPECT_EQ(split(run.received.substr(0, second)).status, 200u);
  EXPECT_EQ(split(run.received.substr(second)).status, 405u);
  EXPECT_EQ(run.received.find("HTTP/1.1", second + 1), std::string::npos) << run.received;
}

// Beast's test stream fails the session's n-th read or write, and every one
// after it. For every n the session must end, quietly, having sent the
// peer a part of what a run without failures sends, and no less than when
// the failure comes later; past the last step the run is the whole one.
TEST(Session, EveryReadAndWriteFailingInTurnEndsItWithAPartOfTheWholeRun) {
  std::size_t answered = 0;
  // Stands in for the manager: it counts its calls and gives the same answer each time, so that
  // runs can be compared byte for byte.
  const RpcHandler handler = [&answered](std::string_view) -> std::optional<std::string> {
    ++answered;
    return std::string(R"({"jsonrpc":"2.0","result":{},"id":1})");
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t answers;  // by the handler, in the run without failures
  };
  const std::string body = call("service.status", R"({"name":"x"})");
  const Case cases[] = {
      {"two kept, then one that closes",
       post(body, "/rpc", "POST", "keep-alive") + post(body, "/rpc", "POST", "keep-alive") +
           post(body),
       3},
      {"a refusal", post(body, "/other"), 0},
      {"a malformed head", "POST /rpc HTTP/1.1\r\nContent-Length: x\r\n\r\n", 0},
      {"cut off in the body", post(body).substr(0, post(body).size() - 4), 0},
      {"chunked",
       "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
           fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body),
       1},
  };
  // Sizes this small spread every head and body over many reads and writes, so the failing step
  // also lands in the middle of a message.
  const test_support::StreamShape small{.failing_step = {}, .read_size = 7, .write_size = 11};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answered = 0;
    const auto whole = test_support::serve_over_test_stream(c.bytes, handler, small);
    ASSERT_TRUE(whole.ended);
    EXPECT_EQ(answered, c.answers);
    // More than the session's reads and writes: each moves at least a byte,
    // and each request's read ends once more.
    const std::size_t steps = c.bytes.size() / small.read_size +
                              whole.received.size() / small.write_size + 4 * (c.answers + 2);
    std::size_t received_before = 0;
    std::size_t answered_before = 0;
    // Step 0 fails the very first operation; the upper end is included so that the last run meets
    // no failure.
    for (std::size_t failing = 0; failing <= steps; ++failing) {
      SCOPED_TRACE(failing);
      // The handler's counter is shared by all runs and must start at zero for each.
      answered = 0;
      auto shape = small;
      shape.failing_step = failing;
      const auto run = test_support::serve_over_test_stream(c.bytes, handler, shape);
      EXPECT_TRUE(run.ended);
      EXPECT_TRUE(whole.received.starts_with(run.received)) << run.received;
      // Equal is allowed: a failing read often leaves the peer with as much as the step before it.
      EXPECT_GE(run.received.size(), received_before);
      EXPECT_GE(answered, answered_before);
      received_before = run.received.size();
      answered_before = answered;
    }
    // Shows that the loop went past the last step; without this, runs that all sent nothing would
    // satisfy the checks above.
    EXPECT_EQ(received_before, whole.received.size());
    EXPECT_EQ(answered_before, c.answers);
  }
}

// Follows one service through its life, created, starting, exited, each step resting on the state
// the ones before it left.
TEST_F(RequestsTest, StoresReplacesRestartsAndStops) {
  const auto ok = json::parse(R"({"ok":true})");
  EXPECT_EQ(rpc(call("action.set", R"({"spec":{"name":"a","script":"/bin/a"}})")).at("result"), ok);
  // The same name again replaces the stored action; the new stop signal is what tells the two
  // definitions apart later on.
  EXPECT_EQ(
      rpc(call("action.set", R"({"spec":{"name":"a","script":"/bin/a2","stop_signal":"SIGINT"}})"))
          .at("result"),
      ok);
  EXPECT_EQ(
      rpc(call("service.set",
               R"({"config":{"context_name":"core","service":{"name":"s","actions":["a"]}}})"))
          .at("result"),
      ok);
  // Before the first start there is neither a pid nor a current_run_id. Comparing whole objects
  // also catches members that should not be there; their order does not count.
  EXPECT_EQ(rpc(call("service.status", R"({"name":"s"})")).at("result"),
            json::parse(R"({"name":"s","restarts":0,"state":"created"})"));

  const auto restarted = rpc(call("service.restart", R"({"name":"s"})")).at("result");
  EXPECT_EQ(restarted.at("ok"), true);
  // The job_id that the restart returns must come back as current_run_id in the status.
  const auto job = restarted.at("job_id").as_int64();
  // The fake gives its first process pid 1000, which the checks below rely on.
  ASSERT_EQ(control.spawned, std::vector<std::string>{"a"});
  EXPECT_EQ(rpc(call("service.status", R"({"name":"s","context":"core"})")).at("result"),
            json::parse(fmt::format(
                R"({{"current_run_id":{},"name":"s","pid":1000,"restarts":0,"state":"starting"}})",
                job)));

  // The reply comes while the process is still there: the fake only notes the signal.
  EXPECT_EQ(rpc(call("service.stop", R"({"name":"s"})")).at("result"),
            json::parse(R"({"cancelled":1,"ok":true})"));
  // The replacing definition is the one that runs: its stop signal is used.
  EXPECT_TRUE(control.signalled(1000, SIGINT));
  // Plays the process dying of the signal. The supervisor learns of it through reap(), and only
  // then does the state become "exited".
  control.kill_by(1000, SIGINT);
  supervisor.reap();
  EXPECT_EQ(rpc(call("service.status", R"({"name":"s"})")).at("result").at("state"), "exited");
}

// Two ways to have nothing to run: an action that was never set, and no actions at all. Both
// services are known, so the code is -32002 and not the -32001 of an unknown service.
TEST_F(RequestsTest, RestartRefusesAServiceWhoseActionsAreMissing) {
  rpc(call("service.set",
           R"({"config":{"context_name":"core","service":{"name":"s","actions":["ghost"]}}})"));
  rpc(call("service.set", R"({"config":{"context_name":"core","service":{"name":"empty"}}})"));
  for (const auto* name : {"s", "empty"}) {
    const auto reply = rpc(call("service.restart", fmt::format(R"({{"name":"{}"}})", name)));
    EXPECT_EQ(reply.at("error").at("code"), -32002) << name;
  }
  // The refusal must come before anything is started.
  EXPECT_TRUE(control.spawned.empty());
}

TEST_F(RequestsTest, ServicesLiveInContexts) {
  rpc(call("action.set", R"({"spec":{"name":"a","script":"/bin/a"}})"));
  for (const auto* context : {"one", "two"}) {
    rpc(call("service.set",
             fmt::format(
                 R"({{"config":{{"context_name":"{}","service":{{"name":"s","actions":["a"]}}}}}})",
                 context)));
  }
  // The name alone fits two services. It is refused as bad params instead of one being picked.
  const auto ambiguous = rpc(call("service.status", R"({"name":"s"})"));
  EXPECT_EQ(ambiguous.at("error").at("code"), -32602);
  rpc(call("service.restart", R"({"name":"s","context":"two"})"));
  // Restarting the service in "two" must leave its namesake in "one" untouched.
  EXPECT_EQ(rpc(call("service.status", R"({"name":"s","context":"one"})")).at("result").at("state"),
            "created");
  EXPECT_EQ(rpc(call("service.status", R"({"name":"s","context":"two"})")).at("result").at("state"),
            "starting");
}

// What --status and the service manager's status line read: every service
// of every context, each action's state and running process (the defined
// actions of one never started), and nothing else taken as params.
TEST_F(RequestsTest, ServiceListShowsEveryServiceWithItsRunningPids) {
  // Sets each uptime to 0 after checking that it is not negative, so that whole results can be
  // compared. An action without uptime_ms stays without it, so the comparison still shows which
  // actions have a running process.
  const auto listed = [&](const std::string& request) {
    auto result = rpc(request).at("result");
    // How long a process has run varies by run.
    for (auto& service : result.at("services").as_array()) {
      for (auto& action : service.as_object()["actions"].as_array()) {
        if (const auto* uptime = action.as_object().if_contains("uptime_ms")) {
          EXPECT_GE(uptime->as_int64(), 0);
          action.as_object()["uptime_ms"] = 0;
        }
      }
    }
    return result;
  };
  // The log directory is the one the fixture gave the supervisor, and it is listed even when there
  // are no services.
  EXPECT_EQ(listed(call("service.list", "{}")),
            json::parse(R"({"services":[],"log_dir":"/logs"})"));
  rpc(call("action.set", R"({"spec":{"name":"a","script":"/bin/a"}})"));
  rpc(call("action.set", R"({"spec":{"name":"b","script":"/bin/b"}})"));
  rpc(call("service.set",
           R"({"config":{"context_name":"two","service":{"name":"s","actions":["a","b"]}}})"));
  rpc(call("service.set",
           R"({"config":{"context_name":"one","service":{"name":"t","actions":["a"]}}})"));
  // Starts both actions, "a" as pid 1000 and "b" as 1001. Ending the first with status 0 leaves it
  // exited and not restarted, so only 1001 remains in pids while the service as a whole is still
  // starting.
  rpc(call("service.restart", R"({"name":"s"})"));
  control.end(1000, 0);
  supervisor.reap();
  // Sent without params, which counts the same as an empty object. Context "one" is listed first
  // although it was set after "two".
  EXPECT_EQ(listed(R"({"jsonrpc":"2.0","method":"service.list","id":1})"),
            json::parse(R"({"services":[
              {"context":"one","name":"t","state":"created","pids":[],
               "actions":[{"name":"a","state":"created","restarts":0}]},
              {"context":"two","name":"s","state":"starting","pids":[1001],
               "actions":[{"name":"a","state":"exited","restarts":0},
                          {"name":"b","state":"starting","pid":1001,"uptime_ms":0,
                           "restarts":0}]}],
              "log_dir":"/logs"})"));
  // An array is refused even when it is empty, and so is an object with any member, here a name.
  for (const auto* params : {R"({"name":"s"})", "[]", "[1]"}) {
    EXPECT_EQ(rpc(call("service.list", params)).at("error").at("code"), -32602) << params;
  }
}

// A byte that may not stand in the file name becomes % and its two hexadecimal digits: "/" is %2F
// and a space %20. With no slash left the name is a single path component. A dot is encoded only
// in first place, so ".." gives "%2E." and then ".log", while "a.b-c" keeps its dot.
TEST(LogFileName, KeepsEveryNameInsideTheLogDirectory) {
  struct Case {
    std::string_view name;
    std::string_view file;
  };
  const Case cases[] = {
      {"kelo_orv", "kelo_orv.log"}, {"kelo_orv_ui", "kelo_orv_ui.log"}, {"a.b-c", "a.b-c.log"},
      {"..", "%2E..log"},           {"../x", "%2E.%2Fx.log"},           {"a/b", "a%2Fb.log"},
      {".hidden", "%2Ehidden.log"}, {"sp ace", "sp%20ace.log"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(log_file_name(c.name), c.file) << c.name;
}

}  // namespace
}  // namespace kelo_proc_dev
