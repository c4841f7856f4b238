#include <openrpc/call.hpp>

#include <boost/describe/class.hpp>
#include <boost/json/parse_options.hpp>

#include <utility>

namespace openrpc {

namespace {

RpcError parse_failure(std::string_view reason) {
  return RpcError{RpcError::Deserialization{fmt::format("Failed to parse response: {}", reason)}};
}

// The envelope as the decoder reads it: JsonRpcResponse and JsonRpcError,
// with the result and the error's data left where they are in the body.
struct ErrorSource {
  std::int64_t code = 0;
  std::string message;
  std::optional<JsonSource> data;
};
BOOST_DESCRIBE_STRUCT(ErrorSource, (), (code, message, data))

struct ResponseSource {
  std::string jsonrpc;
  std::optional<JsonSource> result;
  std::optional<ErrorSource> error;
  std::uint64_t id = 0;
};
BOOST_DESCRIBE_STRUCT(ResponseSource, (), (jsonrpc, result, error, id))

}  // namespace

RpcResult<JsonSource> decode_envelope(std::string_view body) {
  boost::json::parse_options options;
  options.max_depth = max_reply_depth;
  if (const auto syntax = validate_json(body, options))
    return parse_failure(fmt::format("{} at byte {}", syntax->error.message(), syntax->at));

  auto response = read_json_source<ResponseSource>(body);
  if (!response)
    return parse_failure(response.error().message());
  // An error answer is an error even when a result came with it.
  if (response->error) {
    ErrorSource& error = *response->error;
    std::optional<JsonText> data;
    if (error.data)
      data = JsonText::compact(error.data->text);
    return RpcError{RpcError::Rpc{error.code, std::move(error.message), std::move(data)}};
  }
  if (!response->result) {
    return RpcError{RpcError::InvalidResponse{"Response contains neither result nor error"}};
  }
  return *response->result;
}

}  // namespace openrpc
