// A process manager that accepts each connection and never answers: each
// command gives up on its first call at its own time limit, with the limit
// in the report and status 1, instead of waiting forever. One that answers
// every call just before the limit cannot stretch a command past it either:
// the command ends at its deadline, its limit after its first call.
#include "commands_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kelo_orv {
namespace {

using kelo_testing::exited;
using kelo_testing::FakePeer;
using kelo_testing::PeerOptions;
using kelo_testing::Script;
using test_support::CommandProcess;

TEST_F(CommandProcess, ASilentProcessManagerEndsEachCommandAtItsLimit) {
  struct Case {
    const char* flag;
    std::chrono::seconds limit;
    const char* err;
  };
  const Case cases[] = {
      {"--stop", std::chrono::seconds(15),
       "Error: service_status failed for kelo_orv: Transport error: Request failed: no response "
       "within 15s\n"},
      {"--start", std::chrono::seconds(30),
       "Error: action_set failed for kelo_orv: Transport error: Request failed: no response "
       "within 30s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    FakePeer peer(
        manager_socket(), [](const kelo_testing::HttpRequest&) { return Script{}.hang(); },
        PeerOptions{.on_accept = Script{}.hang()});
    const auto began = std::chrono::steady_clock::now();
    const auto run_result = run(c.flag, environment(), c.limit + std::chrono::seconds(20));
    EXPECT_GE(std::chrono::steady_clock::now() - began, c.limit);
    EXPECT_LT(std::chrono::steady_clock::now() - began, c.limit + std::chrono::seconds(3));
    EXPECT_EQ(run_result.out, "");
    EXPECT_EQ(run_result.err, c.err);
    EXPECT_EQ(run_result.termination, exited(1));
  }
}

TEST_F(CommandProcess, AProcessManagerThatAnswersJustInTimeEndsEachCommandAtItsDeadline) {
  // Accepted by every call of both commands; "starting" keeps each waiting.
  const std::string body =
      R"({"jsonrpc":"2.0","result":{"ok":true,"job_id":1,"cancelled":0,"state":"starting"},"id":1})";
  struct Case {
    const char* flag;
    std::chrono::seconds limit;
    std::chrono::seconds answer_after;
    const char* err;
  };
  const Case cases[] = {
      {"--stop", std::chrono::seconds(15), std::chrono::seconds(13),
       "Error: kelo_orv: stop timeout (15s)\n"},
      {"--start", std::chrono::seconds(30), std::chrono::seconds(25),
       "Error: kelo_orv: startup timeout (30s)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    const Script late = Script{}.pause(c.answer_after).send(Script::response(200, body));
    FakePeer peer(manager_socket(), [late](const kelo_testing::HttpRequest&) { return late; });
    const auto began = std::chrono::steady_clock::now();
    const auto run_result = run(c.flag, environment(), c.limit + std::chrono::seconds(20));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, c.limit);
    EXPECT_LT(took, c.limit + std::chrono::seconds(3));
    EXPECT_EQ(run_result.out, "");
    EXPECT_EQ(run_result.err, c.err);
    EXPECT_EQ(run_result.termination, exited(1));
  }
}

}  // namespace
}  // namespace kelo_orv
