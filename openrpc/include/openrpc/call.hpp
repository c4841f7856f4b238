// The JSON-RPC 2.0 layer over the transport: the envelope records, the one
// generic call that every typed operation of the process-manager client goes
// through, and the decoding of a reply, kept as a plain function so that
// every failure of it can be tested without a socket.
#pragma once

#include <openrpc/json.hpp>
#include <openrpc/json_source.hpp>
#include <openrpc/rpc_error.hpp>
#include <openrpc/transport.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace openrpc {

inline constexpr std::string_view jsonrpc_version = "2.0";

// The request envelope. `call` writes it with a std::reference_wrapper to the
// caller's params, so the params are never copied.
template <class Params>
struct JsonRpcRequest {
  std::string jsonrpc;
  std::string method;
  Params params;
  std::uint64_t id = 0;
  BOOST_DESCRIBE_CLASS(JsonRpcRequest, (), (jsonrpc, method, params, id), (), ())
};

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<boost::json::value> data;
};
BOOST_DESCRIBE_STRUCT(JsonRpcError, (), (code, message, data))

// "jsonrpc" and "id" must be there but are not compared with the request:
// each connection carries one request, so there is nothing to match.
struct JsonRpcResponse {
  std::string jsonrpc;
  std::optional<boost::json::value> result;
  std::optional<JsonRpcError> error;
  std::uint64_t id = 0;
};
BOOST_DESCRIBE_STRUCT(JsonRpcResponse, (), (jsonrpc, result, error, id))

// The request bytes: {"jsonrpc":"2.0","method":…,"params":…,"id":N}, compact,
// written in one pass into one buffer.
template <class Params>
[[nodiscard]] std::string encode_request(std::string_view method, const Params& params,
                                         std::uint64_t id) {
  std::string body;
  body.reserve(128);
  write_json(body, JsonRpcRequest<std::reference_wrapper<const Params>>{
                       std::string(jsonrpc_version), std::string(method), std::cref(params), id});
  return body;
}

// The deepest nesting of arrays and objects that a reply may have, the
// envelope counted. Far above what a real peer sends (a few hundred levels
// at the most, in an error's data), while the recursive work on a parsed
// value (copying, destroying) stays within a small part of a thread's stack.
inline constexpr std::size_t max_reply_depth = 1000;

// The envelope steps of decoding a reply body: check it is one JSON value
// (surrounding whitespace allowed, nothing after it, nested at most
// max_reply_depth) without building it, read the envelope, let "error" win
// over "result", and hand out where the "result" value is in `body`. An
// error's data is kept as the text the peer wrote. Nothing the envelope
// does not name is built.
[[nodiscard]] RpcResult<JsonSource> decode_envelope(std::string_view body);

// A reply body turned into the result record, or the RpcError it stands
// for. The record is read straight from the text of the result: members it
// does not name cost nothing but the bytes of the body.
template <class Result>
[[nodiscard]] RpcResult<Result> decode_response(std::string_view body) {
  auto result = decode_envelope(body);
  if (!result)
    return result.error();
  auto record = read_json_source<Result>(result->text);
  if (!record) {
    return RpcError{RpcError::Deserialization{
        fmt::format("Failed to deserialize result: {}", record.error().message()),
        ClientError::result_mismatch}};
  }
  return std::move(*record);
}

// One JSON-RPC call: takes the next id (used up whatever happens later),
// sends the request and decodes the reply. Nothing is retried; no time limit
// applies unless the caller gives a deadline for the reply. `method` and `params`
// must outlive the awaited call.
template <class Result, class Params>
[[nodiscard]] boost::asio::awaitable<RpcResult<Result>> call(
    const OpenRpcTransport& transport, std::string_view method, const Params& params,
    ReplyDeadline deadline = std::nullopt) {
  const std::uint64_t id = transport.take_id();
  auto reply = co_await transport.send(encode_request(method, params, id), deadline);
  if (!reply)
    co_return reply.error();
  co_return decode_response<Result>(*reply);
}

}  // namespace openrpc
