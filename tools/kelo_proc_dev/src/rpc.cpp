#include <kelo_proc_dev/rpc.hpp>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

namespace kelo_proc_dev {
namespace json = boost::json;
namespace {

std::string error_body(const json::value& id, const RpcFailure& failure) {
  return fmt::format(R"({{"jsonrpc":"2.0","error":{{"code":{},"message":{}}},"id":{}}})",
                     failure.code, json::serialize(json::string(failure.message)),
                     json::serialize(id));
}

std::string result_body(const json::value& id, std::string_view result) {
  return fmt::format(R"({{"jsonrpc":"2.0","result":{},"id":{}}})", result, json::serialize(id));
}

// An id must come back exactly as it was sent. A number with a fraction or
// an exponent, or one beyond 64 bits, reaches us as a double whose text
// differs from what was sent (1e99999 would even become Infinity, which is
// not JSON), so only integers are taken as numeric ids.
bool valid_id(const json::value& id) {
  return id.is_string() || id.is_int64() || id.is_uint64() || id.is_null();
}

}  // namespace

std::optional<std::string> handle_rpc(std::string_view body, RpcMethods& methods) {
  const json::value null_id;
  boost::system::error_code ec;
  const json::value document = json::parse(body, ec);
  if (ec) {
    return error_body(null_id, {rpc_code::parse_error, "Parse error: " + ec.message()});
  }
  const json::object* request = document.if_object();
  if (request == nullptr) {
    return error_body(null_id,
                      {rpc_code::invalid_request,
                       document.is_array() ? "Invalid Request: batch requests are not supported"
                                           : "Invalid Request: the request must be a JSON object"});
  }
  const json::value* id = request->if_contains("id");
  if (id != nullptr && !valid_id(*id)) {
    return error_body(null_id, {rpc_code::invalid_request,
                                R"(Invalid Request: "id" must be a string, an integer or null)"});
  }
  const json::value& reply_id = id != nullptr ? *id : null_id;
  const auto invalid = [&](std::string message) {
    return error_body(reply_id, {rpc_code::invalid_request, std::move(message)});
  };
  const json::value* version = request->if_contains("jsonrpc");
  if (version == nullptr || !version->is_string() || version->get_string() != "2.0") {
    return invalid(R"(Invalid Request: "jsonrpc" must be "2.0")");
  }
  const json::value* method = request->if_contains("method");
  if (method == nullptr || !method->is_string()) {
    return invalid(R"(Invalid Request: "method" must be a string)");
  }
  const json::value* params = request->if_contains("params");
  if (params != nullptr && !params->is_object() && !params->is_array()) {
    return invalid(R"(Invalid Request: "params" must be an object or an array)");
  }
  MethodResult outcome = methods.call(method->get_string(), params != nullptr ? *params : null_id);
  if (id == nullptr)
    return std::nullopt;  // a notification gets no response
  if (!outcome)
    return error_body(reply_id, outcome.error());
  return result_body(reply_id, *outcome);
}

}  // namespace kelo_proc_dev
