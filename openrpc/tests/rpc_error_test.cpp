#include <openrpc/printable.hpp>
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

// What the peer sent, as the user sees it: control characters escaped, one
// line whatever came, printable text (UTF-8 included) as it was.
TEST(RpcErrorDisplay, TextFromThePeerIsShownWithItsControlsEscaped) {
  struct Case {
    RpcError error;
    std::string display;
  };
  const Case cases[] = {
      {{RpcError::Rpc{1, "two\nlines\r\n", std::nullopt}}, R"(RPC error 1: two\nlines\r\n)"},
      {{RpcError::Rpc{1, "\x1b[2J\x1b]0;title\x07 tab\t", std::nullopt}},
       R"(RPC error 1: \u001b[2J\u001b]0;title\u0007 tab\t)"},
      {{RpcError::Rpc{1,
                      "c1 \xc2\x9b"
                      "2J del \x7f",
                      std::nullopt}},
       R"(RPC error 1: c1 \u009b2J del \u007f)"},
      {{RpcError::Rpc{1, "caf\xc3\xa9 \xe2\x80\x94 \"q\" back\\slash", std::nullopt}},
       "RPC error 1: caf\xc3\xa9 \xe2\x80\x94 \"q\" back\\slash"},
      // Data is JSON text: escapes that the peer wrote are printable and stay;
      // a DEL or C1 control that JSON lets stand raw in a string is escaped,
      // which leaves the same JSON.
      {{RpcError::Rpc{1, "m", JsonText::compact(R"({"s":"a\u001bb\n"})")}},
       R"(RPC error 1: m (data: {"s":"a\u001bb\n"}))"},
      {{RpcError::Rpc{1, "m", JsonText::compact("[\"\x7f\xc2\x85\xc3\xa9\"]")}},
       "RPC error 1: m (data: [\"\\u007f\\u0085\xc3\xa9\"])"},
      {{RpcError::Rpc{1, "m", boost::json::value("line\nbreak")}},
       R"(RPC error 1: m (data: "line\nbreak"))"},
      // A reply body shown in an HTTP error, a decoder's words about the reply.
      {{RpcError::Transport{"HTTP 500 Internal Server Error from /rpc: bad\n\x1b[31mthing"}},
       R"(Transport error: HTTP 500 Internal Server Error from /rpc: bad\n\u001b[31mthing)"},
      {{RpcError::Deserialization{"Failed to deserialize result: env.A\nB: expected a string"}},
       R"(Deserialization error: Failed to deserialize result: env.A\nB: expected a string)"},
      // A long message or data shows its start, and a bidirectional override
      // in it is escaped. The data's cut is said outside its parenthesis,
      // where it cannot be read as bytes of the data.
      {{RpcError::Rpc{2, std::string(max_shown_peer_text, 'm') + "\xe2\x80\xaetail",
                      JsonText::compact("[\"" + std::string(max_shown_peer_text, 'd') + "\"]")}},
       "RPC error 2: " + std::string(max_shown_peer_text, 'm') +
           "\xe2\x80\xa6 (7 more bytes) (data: [\"" + std::string(max_shown_peer_text - 2, 'd') +
           ") (data cut: 4 more bytes)"},
      {{RpcError::Rpc{3,
                      "a\xe2\x80\xae"
                      "b",
                      std::nullopt}},
       "RPC error 3: a\\u202eb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
  }
}

}  // namespace
}  // namespace openrpc
