// Every call of both sequences waits at most until the sequence's one
// deadline, its limit (1 s here) after its first call: a process manager
// that is silent at the first call ends the sequence with that call's
// message and the limit named; one that goes silent later, or answers each
// call just in time, ends it with the timeout at the deadline; one that
// answers before the deadline is waited for.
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
const Script silent = Script{}.hang();

// The reply, `delay` after the request arrived.
Script late(std::chrono::milliseconds delay, const Script& reply) {
  Script script = Script{}.pause(delay);
  script.steps.insert(script.steps.end(), reply.steps.begin(), reply.steps.end());
  return script;
}

// The error message, or "ok: " and the lines written.
std::string outcome(const Result<>& result, const std::vector<std::string>& lines) {
  if (!result)
    return result.error().message;
  std::string text = "ok:";
  for (const auto& line : lines)
    text += " " + line;
  return text;
}

TEST(CallLimit, EitherSequenceEndsByItsDeadlineAndATimelyReplyIsWaitedFor) {
  constexpr std::string_view no_response = "Transport error: Request failed: no response within 1s";
  const std::string startup_timeout = "svc: startup timeout (1s)";
  const std::string stop_timeout = "svc: stop timeout (1s)";
  struct Case {
    const char* name;
    bool start;
    std::vector<Script> replies;
    std::string expected;
  };
  const Case cases[] = {
      {"start: action.set",
       true,
       {silent},
       fmt::format("action_set failed for a1: {}", no_response)},
      {"start: service.set", true, {set_ok, silent}, startup_timeout},
      {"start: service.restart", true, {set_ok, set_ok, silent}, startup_timeout},
      {"start: a status poll", true, {set_ok, set_ok, restart_ok, silent}, startup_timeout},
      // The second poll starts half a second in and would answer after the
      // deadline: it is cut there.
      {"start: a late poll that started in time",
       true,
       {set_ok, set_ok, restart_ok, starting, late(900ms, running)},
       startup_timeout},
      {"start: every call answered just in time",
       true,
       {late(600ms, set_ok), late(600ms, set_ok), late(600ms, restart_ok), late(600ms, running)},
       startup_timeout},
      {"start: a slow poll answered before the deadline",
       true,
       {set_ok, set_ok, restart_ok, late(300ms, running)},
       "ok: svc started (pid: Some(7))\n"},
      {"stop: the first status",
       false,
       {silent},
       fmt::format("service_status failed for svc: {}", no_response)},
      {"stop: service.stop", false, {running, silent}, stop_timeout},
      {"stop: a status poll", false, {running, stop_ok, running, silent}, stop_timeout},
      {"stop: a late poll that started in time",
       false,
       {running, stop_ok, running, late(900ms, exited)},
       stop_timeout},
      {"stop: a slow poll answered before the deadline",
       false,
       {running, stop_ok, late(300ms, exited)},
       "ok: svc stopped\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::PeerSession peer(c.replies);
    Result<> outcome_value;
    std::vector<std::string> lines;
    const auto began = std::chrono::steady_clock::now();
    peer.run([&](const OpenRpcClient& client) -> boost::asio::awaitable<void> {
      auto sink = [&](std::string_view line) { lines.emplace_back(line); };
      if (c.start) {
        outcome_value = co_await register_and_start(client, one_action(), "svc", 1, sink);
      } else {
        outcome_value = co_await stop_and_wait(client, "svc", 1, sink);
      }
    });
    EXPECT_EQ(outcome(outcome_value, lines), c.expected);
    // The deadline is 1 s after the first call; the rest is set-up and margin.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
    (void)peer.requests();
  }
}

}  // namespace
}  // namespace kelo_proc_sdk
