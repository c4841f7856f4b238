// The typed calls written the way a caller naturally writes them: literals,
// string temporaries and records returned by a function, all inside the
// co_await. Run under g++ 12 with asan, this is where params that dangle
// across the suspension would show; the requests must come out byte for byte.
#include "one_action.hpp"
#include "peer_session.hpp"
#include <kelo_proc_sdk/openrpc_client.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelo_proc_sdk {
namespace {

using test_support::action;
using test_support::request;
using test_support::result;

ServiceDefinition definition(std::string name, std::string description) {
  ServiceDefinition made;
  made.name = std::move(name);
  made.description = std::move(description);
  return made;
}

TEST(TypedCalls, NaturalCallsSendTheirParamsWhole) {
  // Names longer than the inline buffer of a std::string and shorter ones.
  const std::string long_name(40, 'n');
  test_support::PeerSession peer({result(R"({"ok":true})")});
  peer.run([&](const OpenRpcClient& client) -> boost::asio::awaitable<void> {
    (void)co_await client.service_status("svc");
    (void)co_await client.service_restart(std::string(long_name));
    (void)co_await client.service_stop(long_name + "!");
    (void)co_await client.action_set(action("a", std::string(30, 's')));
    (void)co_await client.service_set("core", definition("x", "d"));
  });
  const std::vector<std::string> expected = {
      request("service.status", R"({"name":"svc"})", 1),
      request("service.restart", R"({"name":")" + long_name + R"("})", 2),
      request("service.stop", R"({"name":")" + long_name + R"(!"})", 3),
      request("action.set", R"({"spec":{"name":"a","script":")" + std::string(30, 's') + R"("}})",
              4),
      request("service.set",
              R"({"config":{"context_name":"core","service":{"description":"d","name":"x"}}})", 5),
  };
  EXPECT_EQ(peer.requests(), expected);
}

// Braced temporaries of the records themselves, nested ones included: the
// forms that crashed under g++ 12 while the records were aggregates.
TEST(TypedCalls, BracedRecordTemporariesSendTheirParamsWhole) {
  const std::string long_name(40, 'n');
  test_support::PeerSession peer({result(R"({"ok":true})")});
  peer.run([&](const OpenRpcClient& client) -> boost::asio::awaitable<void> {
    (void)co_await client.action_set(ActionSpec{});
    (void)co_await client.action_set(ActionSpec{long_name, "/bin/" + long_name});
    (void)co_await client.action_set({"a", "/bin/a"});
    (void)co_await client.service_set("core", ServiceDefinition{long_name});
    (void)co_await client.service_set("core", {});
    (void)co_await client.service_set(
        "core", ServiceRegistration{"core", ServiceDefinition{"x"}, {ActionSpec{"a", "s"}}}.service);
  });
  const std::string service_set = R"({"config":{"context_name":"core","service":{"name":")";
  const std::vector<std::string> expected = {
      request("action.set", R"({"spec":{"name":"","script":""}})", 1),
      request("action.set",
              R"({"spec":{"name":")" + long_name + R"(","script":"/bin/)" + long_name + R"("}})",
              2),
      request("action.set", R"({"spec":{"name":"a","script":"/bin/a"}})", 3),
      request("service.set", service_set + long_name + R"("}}})", 4),
      request("service.set", service_set + R"("}}})", 5),
      request("service.set", service_set + R"(x"}}})", 6),
  };
  EXPECT_EQ(peer.requests(), expected);
}

}  // namespace
}  // namespace kelo_proc_sdk
