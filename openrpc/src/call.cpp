#include <openrpc/call.hpp>

#include <boost/json/stream_parser.hpp>

#include <utility>

namespace openrpc {

namespace {

RpcError parse_failure(std::string_view reason) {
  return RpcError{RpcError::Deserialization{fmt::format("Failed to parse response: {}", reason)}};
}

// The "data" of the reply's "error" as the peer wrote it. `body` has been
// parsed already, so both members are found; the document's own compact form
// stands in should they not be.
JsonText error_data_text(std::string_view body, const boost::json::value& document) {
  if (const auto error = member_source(body, "error")) {
    if (const auto data = member_source(*error, "data"))
      return JsonText::compact(*data);
  }
  return JsonText(document);
}

}  // namespace

RpcResult<boost::json::value> decode_envelope(std::string_view body) {
  boost::json::parse_options options;
  options.max_depth = max_reply_depth;
  boost::json::stream_parser parser({}, options);
  boost::system::error_code ec;
  const std::size_t used = parser.write(body.data(), body.size(), ec);
  if (!ec)
    parser.finish(ec);
  if (ec)
    return parse_failure(fmt::format("{} at byte {}", ec.message(), used));

  // The result is moved out before the envelope is read, which would copy
  // it: a large reply is then held once as a document, not twice. The null
  // left in its place reads as absent, as a null result does.
  boost::json::value document = parser.release();
  boost::json::value result = nullptr;
  if (auto* object = document.if_object()) {
    if (auto* member = object->if_contains("result"))
      result = std::exchange(*member, nullptr);
  }
  auto response = read_json<JsonRpcResponse>(document);
  if (!response)
    return parse_failure(response.error().message());
  JsonRpcResponse& envelope = *response;
  // An error answer is an error even when a result came with it.
  if (envelope.error) {
    JsonRpcError& error = *envelope.error;
    std::optional<JsonText> data;
    if (error.data)
      data = error_data_text(body, *error.data);
    return RpcError{RpcError::Rpc{error.code, std::move(error.message), std::move(data)}};
  }
  if (result.is_null()) {
    return RpcError{RpcError::InvalidResponse{"Response contains neither result nor error"}};
  }
  return result;
}

}  // namespace openrpc
