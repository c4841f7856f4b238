// The commands' time limits at their real values. A process manager that
// accepts each connection and never answers: each command gives up on its
// first call at its own limit, with the limit in the report and status 1,
// instead of waiting forever. One that is slow but works: the wait for the
// service counts from the restart or the stop request, and a poll that
// starts in time is waited for, so the command succeeds past its limit.
#include "commands_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kelo_orv {
namespace {

using kelo_testing::exited;
using kelo_testing::FakePeer;
using kelo_testing::PeerOptions;
using kelo_testing::Script;
using namespace std::chrono_literals;
using test_support::CommandProcess;
using test_support::process_manager;
using test_support::result;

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

// The JSON-RPC answer `result_json`, `delay` after the request arrived.
kelo_testing::RpcAnswer late(std::chrono::milliseconds delay, std::string_view result_json) {
  const std::string body =
      R"({"jsonrpc":"2.0","result":)" + std::string(result_json) + R"(,"id":1})";
  return kelo_testing::RpcAnswer::script(Script{}.pause(delay).send(Script::response(200, body)));
}

struct SlowPeer {
  const char* name;
  const char* flag;
  // The status calls in turn, and what service.restart answers.
  std::vector<kelo_testing::RpcAnswer> statuses;
  std::optional<kelo_testing::RpcAnswer> restart;
  // The run takes at least this long, and less than 3 s more.
  std::chrono::milliseconds takes;
  std::string out;
};

void PrintTo(const SlowPeer& c, std::ostream* out) {
  *out << c.name;
}

class SlowProcessManager : public CommandProcess, public ::testing::WithParamInterface<SlowPeer> {};

TEST_P(SlowProcessManager, GetsTheWholeLimitForTheServiceAndEveryPollThatStartsInTime) {
  const SlowPeer& c = GetParam();
  auto restart = c.restart;
  FakePeer peer(manager_socket(),
                process_manager(c.statuses, [restart](const kelo_testing::RpcCall& call) {
                  return call.method == "service.restart" ? restart : std::nullopt;
                }));
  const auto began = std::chrono::steady_clock::now();
  const auto run_result = run(c.flag, environment(), c.takes + 20s);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(run_result.err, "");
  EXPECT_EQ(run_result.out, c.out);
  EXPECT_EQ(run_result.termination, exited(0));
  EXPECT_GE(took, c.takes);
  EXPECT_LT(took, c.takes + 3s);
}

INSTANTIATE_TEST_SUITE_P(
    BothCommands, SlowProcessManager,
    ::testing::Values(
        // The restart answers after 12 s and the service runs 20 s later:
        // the first poll answers "starting" after 19.5 s, the second one,
        // half a second later, "running".
        SlowPeer{
            "StartAfterASlowRestart",
            "--start",
            {late(19500ms, R"({"state":"starting"})"), result(R"({"state":"running","pid":4242})")},
            late(12s, R"({"job_id":7,"ok":true})"),
            32s,
            "kelo_orv started (pid: Some(4242))\nkelo_orv started successfully\n"},
        // The first service.status takes 14.8 s; the stop then completes
        // promptly.
        SlowPeer{"StopAfterASlowFirstStatus",
                 "--stop",
                 {late(14800ms, R"({"state":"running"})"), result(R"({"state":"stopping"})"),
                  result(R"({"state":"exited"})")},
                 std::nullopt,
                 15300ms,
                 "kelo_orv stopped\nkelo_orv stopped successfully\n"},
        // A poll sent 14.55 s after the stop request answers "exited" a
        // second later.
        SlowPeer{"StopWithAPollThatStartsInTime",
                 "--stop",
                 {result(R"({"state":"running"})"), late(14050ms, R"({"state":"stopping"})"),
                  late(1s, R"({"state":"exited"})")},
                 std::nullopt,
                 15550ms,
                 "kelo_orv stopped\nkelo_orv stopped successfully\n"}),
    [](const ::testing::TestParamInfo<SlowPeer>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace kelo_orv
