// The error codes every RpcError carries beside its display text, so that a
// program tells a cancelled call from a timed-out one, and either from a peer
// that cannot be reached, without reading the text.
//
// The code is the specific one, the one a program compares against: the
// system's for a socket that refuses or is gone (ECONNREFUSED, ENOENT), Asio's
// operation_aborted for a cancellation, "openrpc.http" for a reply's status,
// "openrpc.rpc" for the peer's JSON-RPC code as it came, and "openrpc" for
// what only this library knows (a deadline, a reply that cannot be decoded).
// The kinds of failure (CallError) are error conditions over those codes, as
// std::errc is over the system's: `code == CallError::connect` and `code ==
// errc::connection_refused` both hold for a refused socket.
#pragma once

#include <boost/system/error_category.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/error_condition.hpp>
#include <boost/system/is_error_code_enum.hpp>
#include <boost/system/is_error_condition_enum.hpp>

#include <cstdint>
#include <type_traits>

namespace openrpc {

// What only the library knows to be wrong: codes in error_category()
// ("openrpc"). Never 0, which means no error.
enum class ClientError {
  // The socket is served by another user than this one or root
  // (equivalent to errc::permission_denied).
  untrusted_peer = 1,
  request_not_encoded,  // the request cannot be encoded
  exchange_failed,      // the HTTP exchange failed in a way with no code of its own
  reply_too_large,      // the reply body exceeds max_reply_body_size
  timeout,              // no whole reply by the deadline (equivalent to errc::timed_out)
  reply_not_utf8,       // the reply body is not UTF-8
  reply_malformed,      // the reply is not one JSON-RPC response
  result_mismatch,      // the result does not fit the call's result record
  no_result,            // the reply holds neither a result nor an error
  rpc_code_unusable,    // a JSON-RPC error code that is 0 or does not fit an int
  fault,                // an exception inside the library, such as memory running out
};

[[nodiscard]] const boost::system::error_category& error_category() noexcept;
[[nodiscard]] boost::system::error_code make_error_code(ClientError value) noexcept;

// The kinds of failure, one per kind of RpcError: error conditions in
// call_category() ("openrpc.call"), compared with a call's code.
enum class CallError {
  // The socket cannot be reached, or HTTP cannot be set up on it: the codes
  // that socket(2) and connect(2) fail with, and ClientError::untrusted_peer.
  connect = 1,
  encoding,  // ClientError::request_not_encoded
  // The HTTP exchange failed or its status is not 2xx: any other code of the
  // socket or the HTTP layer, an "openrpc.http" status, exchange_failed,
  // reply_too_large.
  transport,
  timeout,    // ClientError::timeout
  cancelled,  // operation_aborted: the call was cancelled through its cancellation slot
  decoding,   // reply_not_utf8, reply_malformed, result_mismatch, no_result
  rpc,        // an "openrpc.rpc" code, or rpc_code_unusable
};

[[nodiscard]] const boost::system::error_category& call_category() noexcept;
[[nodiscard]] boost::system::error_condition make_error_condition(CallError value) noexcept;

// The category of HTTP statuses outside 2xx: the value is the status, the
// message its reason phrase. 401 and 403 are equivalent to
// errc::permission_denied.
[[nodiscard]] const boost::system::error_category& http_category() noexcept;
[[nodiscard]] boost::system::error_code make_http_error_code(unsigned status) noexcept;

// The category of the peer's JSON-RPC error codes. Its messages name the
// codes that JSON-RPC 2.0 reserves ("method not found"); a server's own code
// reads "server error" (-32099 to -32000) or "error code N".
[[nodiscard]] const boost::system::error_category& rpc_category() noexcept;

// The peer's `code` in rpc_category, or ClientError::rpc_code_unusable when it
// is 0 (which would read as success) or does not fit an int.
[[nodiscard]] boost::system::error_code make_rpc_error_code(std::int64_t code) noexcept;

}  // namespace openrpc

template <>
struct boost::system::is_error_code_enum<openrpc::ClientError> : std::true_type {};
template <>
struct boost::system::is_error_condition_enum<openrpc::CallError> : std::true_type {};
