// The polling of both sequences in real time: pauses between status calls,
// state words that keep them waiting, and time limits (1 s here).
#include "one_action.hpp"
#include "peer_session.hpp"
#include <kelo_proc_sdk/sequences.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelo_proc_sdk {
namespace {

using test_support::Clock;
using test_support::one_action;
using test_support::request;
using test_support::result;
using test_support::Script;

const Script set_ok = result(R"({"ok":true})");
const Script restart_ok = result(R"({"job_id":7,"ok":true})");
const Script stop_ok = result(R"({"ok":true,"cancelled":2})");

std::string status(std::string_view name, std::uint64_t id) {
  return request("service.status", fmt::format(R"({{"name":"{}"}})", name), id);
}

// Every status poll after the first waits out the pause: the gap between two
// polls is never shorter (only a lower bound is checked; a loaded machine
// may make it longer).
void expect_paused_polls(const std::vector<Clock::time_point>& arrivals, std::size_t first_poll) {
  ASSERT_GT(arrivals.size(), first_poll + 1);
  for (std::size_t i = first_poll + 1; i < arrivals.size(); ++i) {
    EXPECT_GE(arrivals[i] - arrivals[i - 1], status_poll_interval) << "before poll " << i;
  }
}

struct Outcome {
  Result<> outcome;
  std::vector<std::string> lines;
  Clock::duration elapsed{};
};

Outcome start(test_support::PeerSession& peer, std::uint64_t timeout_seconds) {
  Outcome run;
  peer.run([&](const OpenRpcClient& client) -> boost::asio::awaitable<void> {
    const auto began = Clock::now();
    run.outcome =
        co_await register_and_start(client, one_action(), "svc", timeout_seconds,
                                    [&](std::string_view line) { run.lines.emplace_back(line); });
    run.elapsed = Clock::now() - began;
  });
  return run;
}

Outcome stop(test_support::PeerSession& peer, std::uint64_t limit_seconds) {
  Outcome run;
  peer.run([&](const OpenRpcClient& client) -> boost::asio::awaitable<void> {
    const auto began = Clock::now();
    run.outcome =
        co_await stop_and_wait(client, "kelo_orv", limit_seconds,
                               [&](std::string_view line) { run.lines.emplace_back(line); });
    run.elapsed = Clock::now() - began;
  });
  return run;
}

TEST(RegisterAndStartPolling, WaitsThroughOtherStatesUntilRunning) {
  // "Failed" differs from "failed" in case, so it is just another state.
  test_support::PeerSession peer({set_ok, set_ok, restart_ok, result(R"({"state":"starting"})"),
                                  result("{}"), result(R"({"state":"Failed"})"),
                                  result(R"({"state":"running","pid":7})")});
  const Outcome run = start(peer, 30);
  EXPECT_TRUE(run.outcome) << run.outcome.error().message;
  EXPECT_EQ(run.lines, std::vector<std::string>{"svc started (pid: Some(7))\n"});
  const auto arrivals = peer.arrivals();
  EXPECT_EQ(
      peer.requests(),
      (std::vector<std::string>{
          request("action.set", R"({"spec":{"name":"a1","script":"/bin/a1"}})", 1),
          request("service.set",
                  R"({"config":{"context_name":"core","service":{"actions":["a1"],"name":"svc"}}})",
                  2),
          request("service.restart", R"({"name":"svc"})", 3), status("svc", 4), status("svc", 5),
          status("svc", 6), status("svc", 7)}));
  expect_paused_polls(arrivals, 3);
}

TEST(RegisterAndStartPolling, GivesUpAfterTheStartupTimeout) {
  test_support::PeerSession peer(
      {set_ok, set_ok, restart_ok, result(R"({"state":"starting","pid":5})")});
  const Outcome run = start(peer, 1);
  ASSERT_FALSE(run.outcome);
  EXPECT_EQ(run.outcome.error().message, "svc: startup timeout (1s)");
  EXPECT_TRUE(run.lines.empty());
  EXPECT_GE(run.elapsed, std::chrono::seconds(1));
  const auto requests = peer.requests();
  // The first poll comes right after the restart and the next one a pause
  // later, both inside the limit; the deadline is tested before each.
  ASSERT_GE(requests.size(), 5U);
  for (std::size_t i = 3; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i], status("svc", i + 1));
  }
}

TEST(StopAndWaitPolling, WaitsThroughOtherStatesUntilStopped) {
  // "created" means stopped only before the stop request.
  test_support::PeerSession peer(
      {result(R"({"state":"running"})"), stop_ok, result(R"({"state":"stopping"})"), result("{}"),
       result(R"({"state":"created"})"), result(R"({"state":"exited"})")});
  const Outcome run = stop(peer, 15);
  EXPECT_TRUE(run.outcome) << run.outcome.error().message;
  EXPECT_EQ(run.lines, std::vector<std::string>{"kelo_orv stopped\n"});
  const auto arrivals = peer.arrivals();
  EXPECT_EQ(peer.requests(),
            (std::vector<std::string>{status("kelo_orv", 1),
                                      request("service.stop", R"({"name":"kelo_orv"})", 2),
                                      status("kelo_orv", 3), status("kelo_orv", 4),
                                      status("kelo_orv", 5), status("kelo_orv", 6)}));
  expect_paused_polls(arrivals, 2);
}

TEST(StopAndWaitPolling, GivesUpAfterTheLimit) {
  test_support::PeerSession peer(
      {result(R"({"state":"running"})"), stop_ok, result(R"({"state":"created"})")});
  const Outcome run = stop(peer, 1);
  ASSERT_FALSE(run.outcome);
  EXPECT_EQ(run.outcome.error().message, "kelo_orv: stop timeout (1s)");
  EXPECT_TRUE(run.lines.empty());
  EXPECT_GE(run.elapsed, std::chrono::seconds(1));
  const auto requests = peer.requests();
  ASSERT_GE(requests.size(), 4U);
  EXPECT_EQ(requests[1], request("service.stop", R"({"name":"kelo_orv"})", 2));
}

}  // namespace
}  // namespace kelo_proc_sdk
