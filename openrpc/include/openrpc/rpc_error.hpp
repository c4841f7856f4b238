// The error value of the transport and of every process-manager call built on
// it. Six kinds, each with a fixed display text; callers embed that text in
// their own messages with fmt::format("{}", error).
//
// The display is where text that came from the peer (an RPC error's message
// and data, a reply body in a Transport detail, a decoder message naming
// what the peer sent) becomes text for the user, so it is the one place that
// escapes control characters in it: an error is one line, whatever the peer
// wrote, and no peer writes to the user's terminal.
#pragma once

#include <openrpc/json_text.hpp>

#include <boost/system/result.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace openrpc {

struct RpcError {
  // The socket cannot be reached, or HTTP/1.1 cannot be set up on it.
  struct Connection {
    std::string detail;
  };
  // A request cannot be encoded.
  struct Serialization {
    std::string detail;
  };
  // The reply body is not UTF-8, or the reply cannot be decoded.
  struct Deserialization {
    std::string detail;
  };
  // The HTTP exchange failed or the status is not 2xx.
  struct Transport {
    std::string detail;
  };
  // The peer answered with a JSON-RPC error object, kept as it came: `data`
  // as the JSON text the peer wrote, so that its numbers show as sent.
  struct Rpc {
    std::int64_t code = 0;
    std::string message;
    std::optional<JsonText> data;
  };
  // The reply holds neither a result nor an error.
  struct InvalidResponse {
    std::string detail;
  };

  using Kind =
      std::variant<Connection, Serialization, Deserialization, Transport, Rpc, InvalidResponse>;
  Kind kind;

  template <class K>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<K>(kind);
  }
};

template <class T>
using RpcResult = boost::system::result<T, RpcError>;

}  // namespace openrpc

template <>
struct fmt::formatter<openrpc::RpcError> : fmt::formatter<fmt::string_view> {
  fmt::format_context::iterator format(const openrpc::RpcError& error,
                                       fmt::format_context& ctx) const;
};
