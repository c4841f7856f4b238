// A process manager that accepts each connection and never answers: each
// command gives up on its first call at its own time limit, with the limit
// in the report and status 1, instead of waiting forever.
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
    EXPECT_EQ(run_result.out, "");
    EXPECT_EQ(run_result.err, c.err);
    EXPECT_EQ(run_result.termination, exited(1));
  }
}

}  // namespace
}  // namespace kelo_orv
