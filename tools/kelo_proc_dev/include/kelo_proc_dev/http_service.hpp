// The manager's HTTP/1.1 face: which requests reach the JSON-RPC layer and
// what every other request gets back. Plain functions of a parsed request;
// the session (session.hpp) reads the requests and writes these replies.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelo_proc_dev {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// One JSON-RPC request body in, the response body out; nothing for a
// notification, which gets an empty 204.
using RpcHandler = std::function<std::optional<std::string>(std::string_view body)>;

inline constexpr std::size_t max_body_bytes = std::size_t{1} << 20;
inline constexpr std::string_view rpc_target = "/rpc";

// A refusal: a short text reply that closes the connection.
[[nodiscard]] HttpResponse refusal(boost::beast::http::status status, std::string_view text);

// The reply to a request that was read whole.
[[nodiscard]] HttpResponse respond(const HttpRequest& request, const RpcHandler& handler);

// The reply to a request that could not be read: 413 when the body is too
// large, 431 for oversized headers, 400 otherwise; nothing when the peer
// went away and there is no one to answer.
[[nodiscard]] std::optional<HttpResponse> respond_to_read_error(boost::system::error_code ec);

}  // namespace kelo_proc_dev
