// The error value of the transport and of every process-manager call built on
// it. Six kinds, each with a fixed display text; callers embed that text in
// their own messages with fmt::format("{}", error). Beside the text, code()
// tells the failures apart for a program (error_code.hpp).
//
// The display is where text that came from the peer (an RPC error's message
// and data, a reply body in a Transport detail, a decoder message naming
// what the peer sent) becomes text for the user, so it is the one place that
// escapes control characters in it: an error is one line, whatever the peer
// wrote, and no peer writes to the user's terminal.
#pragma once

#include <openrpc/error_code.hpp>
#include <openrpc/json_text.hpp>

#include <boost/assert/source_location.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace openrpc {

// The kinds of RpcError, defined before it so that they are complete (and
// default-constructible) where its variant is declared.
namespace rpc_error_kind {

// Each kind but Rpc keeps the code of its failure (error_code.hpp); an empty
// one stands for the kind's general code, given below with RpcError::code.

// The socket cannot be reached, or HTTP/1.1 cannot be set up on it: the
// system's code (ECONNREFUSED, ENOENT, EACCES), or ClientError::untrusted_peer.
struct Connection {
  std::string detail;
  boost::system::error_code code{};
};
// A request cannot be encoded.
struct Serialization {
  std::string detail;
  boost::system::error_code code{};
};
// The reply body is not UTF-8, or the reply cannot be decoded
// (ClientError::reply_not_utf8, reply_malformed, result_mismatch).
struct Deserialization {
  std::string detail;
  boost::system::error_code code{};
};
// The HTTP exchange failed or the status is not 2xx: the error of the socket
// or the HTTP layer, the status in http_category(), ClientError::timeout for
// a deadline, asio::error::operation_aborted for a cancellation.
struct Transport {
  std::string detail;
  boost::system::error_code code{};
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

}  // namespace rpc_error_kind

struct RpcError {
  using Connection = rpc_error_kind::Connection;
  using Serialization = rpc_error_kind::Serialization;
  using Deserialization = rpc_error_kind::Deserialization;
  using Transport = rpc_error_kind::Transport;
  using Rpc = rpc_error_kind::Rpc;
  using InvalidResponse = rpc_error_kind::InvalidResponse;

  using Kind =
      std::variant<Connection, Serialization, Deserialization, Transport, Rpc, InvalidResponse>;
  Kind kind;

  template <class K>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<K>(kind);
  }

  // The failure as its specific code, never 0: the kind's own code, or when
  // it has none, ENOTCONN (Connection), ClientError::request_not_encoded
  // (Serialization), reply_malformed (Deserialization), exchange_failed
  // (Transport), no_result (InvalidResponse); an Rpc error's code as the peer
  // sent it, in rpc_category(). Compare it with a CallError for its kind.
  [[nodiscard]] boost::system::error_code code() const noexcept;
};

template <class T>
using RpcResult = boost::system::result<T, RpcError>;

// What RpcResult::value() throws on an error: boost::system::system_error
// with the error's code and its display text (found by argument-dependent
// lookup from boost::system::result).
[[noreturn]] void throw_exception_from_error(const RpcError& error,
                                             const boost::source_location& location);

}  // namespace openrpc

template <>
struct fmt::formatter<openrpc::RpcError> : fmt::formatter<fmt::string_view> {
  fmt::format_context::iterator format(const openrpc::RpcError& error,
                                       fmt::format_context& ctx) const;
};
