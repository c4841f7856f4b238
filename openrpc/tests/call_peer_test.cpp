// The generic call against a scripted peer: the bytes it sends, the id each
// call uses up, and what every kind of reply turns into.
#include "call_records.hpp"
#include <kelo_testing/fake_peer.hpp>
#include <openrpc/call.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace openrpc {
namespace {

using kelo_testing::Script;

using test_records::NameParams;
using test_records::StatusResult;

// Status 200 goes with error objects and malformed bodies too, so that what the call makes of them
// depends on the body alone.
Script reply(std::string_view body) {
  return Script::respond(200, body);
}

TEST(Call, SendsOneRequestPerCallAndDecodesEveryKindOfReply) {
  struct Case {
    Script reply;
    std::string outcome;  // the result written back as JSON, or the error's display
  };
  // A row's position decides the id its call sends, whatever id the reply carries: the second call
  // sends 2 and accepts a reply with 77. The last row is a plain success after many failures,
  // showing that the same transport still works; it is the thirteenth call, answered with id 1.
  const std::vector<Case> cases = {
      {reply(R"({"jsonrpc":"2.0","result":{"state":"running","pid":42},"id":1})"),
       R"({"pid":42,"state":"running"})"},
      {reply(R"({"jsonrpc":"1.0","result":{},"id":77})"), "{}"},
      {reply(R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":3})"),
       "RPC error -32601: Method not found"},
      {reply(
           R"({"jsonrpc":"2.0","result":{},"error":{"code":-1,"message":"m","data":{"x":1}},"id":4})"),
       R"(RPC error -1: m (data: {"x":1}))"},
      {reply(R"({"jsonrpc":"2.0","result":null,"id":5})"),
       "Invalid response: Response contains neither result nor error"},
      {reply(""), "Deserialization error: Failed to parse response: incomplete JSON at byte 0"},
      {reply(R"({"jsonrpc":"2.0","result":{},"id":-6})"),
       "Deserialization error: Failed to parse response: id: expected an unsigned integer, got -6"},
      {reply(R"({"jsonrpc":"2.0","result":{},"id":"7"})"),
       "Deserialization error: Failed to parse response: id: expected an unsigned 64-bit "
       "integer, got a string"},
      {reply(R"({"result":{},"id":8})"),
       "Deserialization error: Failed to parse response: jsonrpc: missing required member"},
      {reply(R"({"jsonrpc":"2.0","result":{"pid":1.5},"id":9})"),
       "Deserialization error: Failed to deserialize result: pid: expected a signed 64-bit "
       "integer, got a floating-point number"},
      {reply("{\"jsonrpc\":\"2.0\",\"result\":{\"state\":\"\xff\"},\"id\":10}"),
       "Deserialization error: Response is not valid UTF-8: invalid utf-8 sequence of 1 bytes "
       "from index 36"},
      {Script::respond(500, "boom"),
       "Transport error: HTTP 500 Internal Server Error from /rpc: boom"},
      {reply(R"({"jsonrpc":"2.0","result":{"state":"exited"},"id":1})"), R"({"state":"exited"})"},
  };
  std::vector<Script> replies;
  for (const auto& c : cases)
    replies.push_back(c.reply);

  // The process id in the name keeps test processes running at the same time from sharing a socket
  // path.
  const auto dir =
      std::filesystem::temp_directory_path() / ("openrpc_call_test." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  kelo_testing::FakePeer peer((dir / "pm.sock").string(), kelo_testing::in_turn(replies));

  std::vector<std::string> outcomes;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // connect opens a connection only to close it again, so the peer may see one that carries
        // no request and uses up no id.
        auto transport = co_await OpenRpcTransport::connect(peer.socket_path());
        if (!transport) {
          // The ASSERT macros contain a plain return, which a coroutine does not allow, hence a
          // recorded failure and a co_return.
          ADD_FAILURE() << fmt::format("{}", transport.error());
          co_return;
        }
        // Each call is awaited before the next one starts, which keeps replies, outcomes and ids
        // in the order of the rows.
        for (std::size_t i = 0; i < cases.size(); ++i) {
          const NameParams params{"svc", std::nullopt};
          const auto called = co_await call<StatusResult>(*transport, "service.status", params);
          outcomes.push_back(called ? to_json(*called) : fmt::format("{}", called.error()));
        }
      },
      [](std::exception_ptr error) {
        // Rethrown here, the exception leaves run_for and fails the test instead of being lost.
        if (error)
          std::rethrow_exception(error);
      });
  // The time limit turns a hanging call into a failure: the outcomes collected by then are too few
  // for the size check below.
  io.run_for(std::chrono::seconds(20));
  peer.stop();

  // Fatal, because the loop at the end indexes the outcomes by row; the same holds for the bodies.
  ASSERT_EQ(outcomes.size(), cases.size());
  std::vector<std::string> bodies;
  for (const auto& connection : peer.wait_for(0)) {
    // Skips connections on which no request came, such as the one connect makes to probe the
    // socket.
    if (connection.request)
      bodies.push_back(connection.request->body);
  }
  ASSERT_EQ(bodies.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(outcomes[i], cases[i].outcome) << "call " << i + 1;
    // Every call used up its own id, failed or not.
    EXPECT_EQ(bodies[i], fmt::format(R"({{"jsonrpc":"2.0","method":"service.status",)"
                                     R"("params":{{"name":"svc"}},"id":{}}})",
                                     i + 1));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace openrpc
