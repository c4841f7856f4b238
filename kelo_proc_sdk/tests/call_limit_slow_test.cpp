// Where the time limit of both sequences counts from, and what bounds a
// call (limits of 1 or 2 s here). The wait for the state counts from the
// restart's or the stop request's success and is tested before each poll
// only, so a poll that starts in time is waited for to its end; each call on
// its own is bounded by the limit, so a peer that is silent at any call ends
// the sequence with that call's message and the limit named.
#include "one_action.hpp"
#include "peer_session.hpp"
#include <kelo_proc_sdk/sequences.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kelo_proc_sdk {
namespace {

using namespace std::chrono_literals;
using test_support::one_action;
using test_support::result;
using test_support::Script;

const Script set_ok = result(R"({"ok":true})");
const Script restart_ok = result(R"({"job_id":7,"ok":true})");
const Script stop_ok = result(R"({"ok":true,"cancelled":2})");
const Script running = result(R"({"state":"running","pid":7})");
const Script exited = result(R"({"state":"exited"})");
const Script starting = result(R"({"state":"starting"})");
const Script stopping = result(R"({"state":"stopping"})");
const Script silent = Script{}.hang();

// The reply, `delay` after the request arrived.
Script late(std::chrono::milliseconds delay, const Script& reply) {
  Script script = Script{}.pause(delay);
  script.steps.insert(script.steps.end(), reply.steps.begin(), reply.steps.end());
  return script;
}

// The error message, or "ok:" and the lines written.
std::string outcome(const Result<>& result, const std::vector<std::string>& lines) {
  if (!result)
    return result.error().message;
  std::string text = "ok:";
  for (const auto& line : lines)
    text += " " + line;
  return text;
}

const std::string no_response = "Transport error: Request failed: no response within 1s";

struct Case {
  const char* name;
  bool start;
  std::uint64_t limit_seconds;
  std::vector<Script> replies;
  std::string expected;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

// Each row waits a second or more: as parameters, they run side by side.
const Case cases[] = {
    // A silent peer, at each call in turn: the call's own failure.
    {"start: action.set silent", true, 1, {silent}, "action_set failed for a1: " + no_response},
    {"start: service.set silent",
     true,
     1,
     {set_ok, silent},
     "service_set failed for svc: " + no_response},
    {"start: service.restart silent",
     true,
     1,
     {set_ok, set_ok, silent},
     "service_restart failed for svc: " + no_response},
    // Half a second into the wait: the poll has its whole limit, and is cut
    // by it, not by the wait's deadline half a second earlier.
    {"start: the second poll silent",
     true,
     1,
     {set_ok, set_ok, restart_ok, starting, silent},
     "service_status failed: " + no_response},
    {"stop: the first status silent",
     false,
     1,
     {silent},
     "service_status failed for svc: " + no_response},
    {"stop: service.stop silent",
     false,
     1,
     {running, silent},
     "service_stop failed for svc: " + no_response},
    {"stop: the second poll silent",
     false,
     1,
     {running, stop_ok, stopping, silent},
     "service_status failed: " + no_response},
    // Slow calls before the wait take nothing from it.
    {"start: a restart answered near the limit, the service running after it",
     true,
     1,
     {set_ok, late(800ms, set_ok), late(800ms, restart_ok), starting, running},
     "ok: svc started (pid: Some(7))\n"},
    {"stop: a first status answered near the limit, then a prompt stop",
     false,
     1,
     {late(900ms, running), stop_ok, stopping, exited},
     "ok: svc stopped\n"},
    // The second poll starts at 1.5 s, before the deadline at 2 s, and
    // answers at 2.5 s: it runs to its end.
    {"stop: a poll that starts in time and answers after the deadline",
     false,
     2,
     {running, stop_ok, late(1000ms, stopping), late(1000ms, exited)},
     "ok: svc stopped\n"},
    {"start: a poll that starts in time and answers after the deadline",
     true,
     2,
     {set_ok, set_ok, restart_ok, late(1000ms, starting), late(1000ms, running)},
     "ok: svc started (pid: Some(7))\n"},
    // A poll that starts in time runs to its end past the deadline, and the
    // next one is not made.
    {"stop: the deadline passes during a poll",
     false,
     2,
     {running, stop_ok, late(1000ms, stopping), late(1000ms, stopping)},
     "svc: stop timeout (2s)"},
    {"start: the deadline passes during a poll",
     true,
     2,
     {set_ok, set_ok, restart_ok, late(1000ms, starting), late(1000ms, starting)},
     "svc: startup timeout (2s)"},
};

class CallLimit : public ::testing::TestWithParam<Case> {};

TEST_P(CallLimit, TheWaitCountsFromTheRequestThatStartsItAndEachCallIsBoundedOnItsOwn) {
  const Case& c = GetParam();
  test_support::PeerSession peer(c.replies);
  Result<> outcome_value;
  std::vector<std::string> lines;
  peer.run([&](const OpenRpcClient& client) -> boost::asio::awaitable<void> {
    auto sink = [&](std::string_view line) { lines.emplace_back(line); };
    if (c.start) {
      outcome_value =
          co_await register_and_start(client, one_action(), "svc", c.limit_seconds, sink);
    } else {
      outcome_value = co_await stop_and_wait(client, "svc", c.limit_seconds, sink);
    }
  });
  EXPECT_EQ(outcome(outcome_value, lines), c.expected);
  // Each row's replies are exactly the calls it takes.
  EXPECT_EQ(peer.arrivals().size(), c.replies.size());
  (void)peer.requests();
}

INSTANTIATE_TEST_SUITE_P(BothSequences, CallLimit, ::testing::ValuesIn(cases));

}  // namespace
}  // namespace kelo_proc_sdk
