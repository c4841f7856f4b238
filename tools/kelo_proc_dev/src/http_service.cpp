/*
 * Turns a request, or the error met while reading one, into the response to send. Only a POST to
 * rpc_target reaches the handler; the other requests get a plain-text refusal that also ends the
 * connection.
 */
#include <kelo_proc_dev/http_service.hpp>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

namespace kelo_proc_dev {

namespace http = boost::beast::http;

HttpResponse refusal(http::status status, std::string_view text) {
  HttpResponse response{status, 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::string(text) + "\n";
  response.keep_alive(false);
  // Derives Content-Length from the body, so it has to come after the body is set.
  response.prepare_payload();
  return response;
}

HttpResponse respond(const HttpRequest& request, const RpcHandler& handler) {
  // Checked before the method, so a GET elsewhere gets 404, not 405. The whole target is compared,
  // query string included.
  if (request.target() != rpc_target) {
    return refusal(http::status::not_found, "not found: only POST /rpc is served");
  }
  if (request.method() != http::verb::post) {
    auto response = refusal(http::status::method_not_allowed, "method not allowed: use POST");
    response.set(http::field::allow, "POST");
    return response;
  }
  auto body = handler(request.body());
  // A handler that returns no value gives 204 without a content type.
  HttpResponse response{body ? http::status::ok : http::status::no_content, request.version()};
  if (body) {
    response.set(http::field::content_type, "application/json");
    response.body() = std::move(*body);
  }
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

std::optional<HttpResponse> respond_to_read_error(boost::system::error_code ec) {
  if (ec == http::error::body_limit) {
    return refusal(http::status::payload_too_large, "payload too large: the limit is 1 MiB");
  }
  if (ec == http::error::header_limit) {
    return refusal(http::status::request_header_fields_too_large, "request header too large");
  }
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset ||
      ec == boost::asio::error::operation_aborted) {
    // The connection ended or the read was cancelled, so there is nobody to answer.
    return std::nullopt;
  }
  return refusal(http::status::bad_request, "bad request: " + ec.message());
}

}  // namespace kelo_proc_dev
