#include <openrpc/rpc_error.hpp>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace openrpc {
namespace {

TEST(RpcErrorDisplay, EveryKindHasItsFixedText) {
  struct Case {
    RpcError error;
    const char* display;
  };
  const Case cases[] = {
      {{RpcError::Connection{"Failed to connect to /s: refused"}},
       "Connection error: Failed to connect to /s: refused"},
      {{RpcError::Serialization{"bad"}}, "Serialization error: bad"},
      {{RpcError::Deserialization{"Failed to parse response: x"}},
       "Deserialization error: Failed to parse response: x"},
      {{RpcError::Transport{"HTTP 404 Not Found from /rpc: not found"}},
       "Transport error: HTTP 404 Not Found from /rpc: not found"},
      {{RpcError::Rpc{-32601, "Method not found", std::nullopt}},
       "RPC error -32601: Method not found"},
      {{RpcError::Rpc{-32601, "Method not found", boost::json::parse(R"({ "x" : 1 })")}},
       R"(RPC error -32601: Method not found (data: {"x":1}))"},
      {{RpcError::Rpc{7, "m", boost::json::value(nullptr)}}, "RPC error 7: m (data: null)"},
      {{RpcError::InvalidResponse{"Response contains neither result nor error"}},
       "Invalid response: Response contains neither result nor error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
  }
}

}  // namespace
}  // namespace openrpc
