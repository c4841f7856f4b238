// The few errors that the HTTP client half raises itself, in a category of
// their own, so that the transport's detail texts and the driver's line show
// them through error_text like any other error.
#pragma once

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace openrpc::detail {

enum class HttpClientError {
  // The request target is not an origin-form path ("/rpc").
  invalid_target = 1,
  // The peer sent bytes after the response, when no response was expected.
  unexpected_bytes,
};

[[nodiscard]] const boost::system::error_category& http_client_category() noexcept;

[[nodiscard]] inline boost::system::error_code make_error_code(HttpClientError e) noexcept {
  return {static_cast<int>(e), http_client_category()};
}

}  // namespace openrpc::detail

template <>
struct boost::system::is_error_code_enum<openrpc::detail::HttpClientError> : std::true_type {};
