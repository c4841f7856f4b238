// Each call of both sequences is bounded by the sequence's own time limit
// (1 s here): a process manager that goes silent at any call ends the
// sequence with that call's context message and the limit named; one that
// answers within the limit is waited for, also past the polling deadline.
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

TEST(CallLimit, ASilentCallEndsEitherSequenceAndATimelyOneIsWaitedFor) {
  constexpr std::string_view no_response = "Transport error: Request failed: no response within 1s";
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
      {"start: service.set",
       true,
       {set_ok, silent},
       fmt::format("service_set failed for svc: {}", no_response)},
      {"start: service.restart",
       true,
       {set_ok, set_ok, silent},
       fmt::format("service_restart failed for svc: {}", no_response)},
      {"start: a status poll",
       true,
       {set_ok, set_ok, restart_ok, silent},
       fmt::format("service_status failed: {}", no_response)},
      // The second poll starts half a second in and answers after the
      // deadline, within its own limit.
      {"start: a late poll that started in time",
       true,
       {set_ok, set_ok, restart_ok, starting, late(900ms, running)},
       "ok: svc started (pid: Some(7))\n"},
      {"stop: the first status",
       false,
       {silent},
       fmt::format("service_status failed for svc: {}", no_response)},
      {"stop: service.stop",
       false,
       {running, silent},
       fmt::format("service_stop failed for svc: {}", no_response)},
      {"stop: a status poll",
       false,
       {running, stop_ok, running, silent},
       fmt::format("service_status failed: {}", no_response)},
      {"stop: a late poll that started in time",
       false,
       {running, stop_ok, running, late(900ms, exited)},
       "ok: svc stopped\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::PeerSession peer(c.replies);
    Result<> outcome_value;
    std::vector<std::string> lines;
    peer.run([&](const OpenRpcClient& client) -> boost::asio::awaitable<void> {
      auto sink = [&](std::string_view line) { lines.emplace_back(line); };
      if (c.start) {
        outcome_value = co_await register_and_start(client, one_action(), "svc", 1, sink);
      } else {
        outcome_value = co_await stop_and_wait(client, "svc", 1, sink);
      }
    });
    EXPECT_EQ(outcome(outcome_value, lines), c.expected);
    (void)peer.requests();
  }
}

}  // namespace
}  // namespace kelo_proc_sdk
