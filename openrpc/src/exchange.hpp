// The inner step of OpenRpcTransport::send, one HTTP exchange on a fresh
// connection, and the plain functions it is made of, kept apart from the
// coroutine so that tests reach them directly. Defined in exchange.cpp.
#pragma once

#include "client_connection.hpp"
#include <openrpc/rpc_error.hpp>
#include <openrpc/transport.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace openrpc::detail {

// Opens a Unix-domain stream connection. A path too long for a socket address
// fails like any other connect, with ENAMETOOLONG.
[[nodiscard]] boost::system::result<UnixSocket> connect_unix(
    const boost::asio::any_io_executor& executor, std::string_view path);

// "Failed to connect to {path}: {system text}", the one wording of both
// connect and exchange.
[[nodiscard]] RpcError connect_failed(std::string_view path, const boost::system::error_code& ec);

using Clock = std::chrono::steady_clock;

// How the texts of a call with this deadline, begun at `started`, name the
// time it was given: whole seconds ("15s") when it is that, else milliseconds
// rounded up ("1200ms"); "0s" for none left. A deadline made with a length
// names that length; one made from a time point what remained of it at
// `started`. The deadline must have a limit.
[[nodiscard]] std::string deadline_text(const ReplyDeadline& deadline, Clock::time_point started);

// Runs on a strand, which its driver joins (send makes one for it).
// One POST of `request` to `endpoint_path` on a new connection to
// `socket_path`; the raw body of a 2xx reply, or the error of the first step
// that failed. With a deadline, the whole reply must be in by then; the body
// is taken up to max_reply_body_size; `started` is when the call began, from
// which the texts of a deadline without a length count the time it was given.
[[nodiscard]] boost::asio::awaitable<RpcResult<std::string>> exchange(
    std::string_view socket_path, std::string_view endpoint_path, std::string request,
    ReplyDeadline deadline = std::nullopt, Clock::time_point started = Clock::now());

// Appends one frame of a reply to its body. A body whose length is announced
// is reserved once for it, so that a large reply is neither copied while it
// grows nor held twice, and a first frame that is the whole body is taken as
// it is; one of unknown length grows by doubling to at most
// max_reply_body_size, which the caller keeps it within.
void append_frame(std::string& body, std::string frame, std::optional<std::uint64_t> length);

// The request exactly as it goes on the wire: the request line, then
// content-type, host and content-length in this order with lower-case names,
// then the body. The target must be an origin-form path.
[[nodiscard]] boost::system::result<Request> build_request(std::string_view target,
                                                           std::string_view body);

}  // namespace openrpc::detail
