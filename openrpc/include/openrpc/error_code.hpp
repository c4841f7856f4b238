// The error codes every RpcError carries beside its display text, so that a
// program tells a cancelled call from a timed-out one, and either from a peer
// that cannot be reached, without reading the text. Two categories: the
// library's own ("openrpc") for what failed on this side, and "openrpc.rpc"
// for a JSON-RPC error object, whose value is the peer's code as it came.
#pragma once

#include <boost/system/error_category.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/is_error_code_enum.hpp>

#include <cstdint>
#include <type_traits>

namespace openrpc {

// What went wrong, one value per way a call fails. Never 0, which means no
// error. timeout and cancelled are also equivalent to boost::system::errc::timed_out
// and boost::system::errc::operation_canceled.
enum class CallError {
  connect = 1,  // the socket cannot be reached, or HTTP cannot be set up on it
  encoding,     // the request cannot be encoded
  transport,    // the HTTP exchange failed, or its status is not 2xx
  timeout,      // the reply was not whole by the call's deadline
  cancelled,    // the call was cancelled through its cancellation slot
  decoding,     // the reply is not UTF-8, not a JSON-RPC response, or of the wrong shape
  rpc,          // a JSON-RPC error whose code is 0 or does not fit an int (see RpcError::Rpc)
};

[[nodiscard]] const boost::system::error_category& error_category() noexcept;
[[nodiscard]] boost::system::error_code make_error_code(CallError value) noexcept;

// What only the library knows to be wrong, in client_category() ("openrpc.client").
enum class ClientError {
  // The socket is served by a process of another user than this one or root.
  untrusted_peer = 1,
};

[[nodiscard]] const boost::system::error_category& client_category() noexcept;
[[nodiscard]] boost::system::error_code make_error_code(ClientError value) noexcept;

// The category of the peer's JSON-RPC error codes. Its messages name the
// codes that JSON-RPC 2.0 reserves ("method not found"); a server's own code
// reads "server error" (-32099 to -32000) or "error code N".
[[nodiscard]] const boost::system::error_category& rpc_category() noexcept;

// The peer's `code` in rpc_category, or CallError::rpc when it is 0 (which would
// read as success) or does not fit an int.
[[nodiscard]] boost::system::error_code make_rpc_error_code(std::int64_t code) noexcept;

}  // namespace openrpc

template <>
struct boost::system::is_error_code_enum<openrpc::CallError> : std::true_type {};
template <>
struct boost::system::is_error_code_enum<openrpc::ClientError> : std::true_type {};
