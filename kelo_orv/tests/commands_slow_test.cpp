// The commands' own time limits, waited out in real time.
#include "commands_support.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace kelo_orv {
namespace {

using kelo_testing::exited;
using kelo_testing::FakePeer;
using test_support::CommandProcess;
using test_support::process_manager;
using test_support::result;
using Clock = std::chrono::steady_clock;

// Against a hung child: well past either limit.
constexpr std::chrono::milliseconds slow_timeout = std::chrono::seconds(60);

// Polls every 500 ms until the limit: about two status calls a second, and
// not one poll more than the limit allows.
void expect_polls_for(std::size_t status_calls, std::chrono::seconds limit) {
  const auto polls = static_cast<double>(status_calls);
  const auto expected = 2.0 * static_cast<double>(limit.count());
  EXPECT_GE(polls, expected * 0.8);
  EXPECT_LE(polls, expected + 2);
}

std::size_t status_calls(const FakePeer& peer) {
  std::size_t count = 0;
  for (const auto& connection : peer.wait_for(peer.accepted())) {
    if (connection.request && connection.request->body.find("service.status") != std::string::npos)
      ++count;
  }
  return count;
}

TEST_F(CommandProcess, StartGivesUpThirtySecondsAfterTheRestart) {
  FakePeer peer(manager_socket(), process_manager({result(R"({"state":"starting"})")}));
  const auto began = Clock::now();
  const auto run_result = run("--start", environment(), slow_timeout);
  const auto took = Clock::now() - began;

  EXPECT_EQ(run_result.out, "");
  EXPECT_EQ(run_result.err, "Error: kelo_orv: startup timeout (30s)\n");
  EXPECT_EQ(run_result.termination, exited(1));
  EXPECT_GE(took, std::chrono::seconds(30));
  EXPECT_LT(took, std::chrono::seconds(40));
  expect_polls_for(status_calls(peer), std::chrono::seconds(30));
}

TEST_F(CommandProcess, StopGivesUpFifteenSecondsAfterTheStopRequest) {
  // "created" ends the wait only before the stop request.
  FakePeer peer(manager_socket(), process_manager({result(R"({"state":"running"})"),
                                                   result(R"({"state":"created"})")}));
  const auto began = Clock::now();
  const auto run_result = run("--stop", environment(), slow_timeout);
  const auto took = Clock::now() - began;

  EXPECT_EQ(run_result.out, "");
  EXPECT_EQ(run_result.err, "Error: kelo_orv: stop timeout (15s)\n");
  EXPECT_EQ(run_result.termination, exited(1));
  EXPECT_GE(took, std::chrono::seconds(15));
  EXPECT_LT(took, std::chrono::seconds(25));
  // The first status call comes before the stop request.
  expect_polls_for(status_calls(peer) - 1, std::chrono::seconds(15));
}

}  // namespace
}  // namespace kelo_orv
