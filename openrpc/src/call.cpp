#include <openrpc/call.hpp>

#include <boost/json/stream_parser.hpp>

namespace openrpc {

namespace {

RpcError parse_failure(std::string_view reason) {
  return RpcError{RpcError::Deserialization{fmt::format("Failed to parse response: {}", reason)}};
}

}  // namespace

RpcResult<boost::json::value> decode_envelope(std::string_view body) {
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  const std::size_t used = parser.write(body.data(), body.size(), ec);
  if (!ec)
    parser.finish(ec);
  if (ec)
    return parse_failure(fmt::format("{} at byte {}", ec.message(), used));

  auto response = read_json<JsonRpcResponse>(parser.release());
  if (!response)
    return parse_failure(response.error().message());
  JsonRpcResponse& envelope = *response;
  // An error answer is an error even when a result came with it.
  if (envelope.error) {
    JsonRpcError& error = *envelope.error;
    return RpcError{RpcError::Rpc{error.code, std::move(error.message), std::move(error.data)}};
  }
  if (!envelope.result) {
    return RpcError{RpcError::InvalidResponse{"Response contains neither result nor error"}};
  }
  return std::move(*envelope.result);
}

}  // namespace openrpc
