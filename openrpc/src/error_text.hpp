// How errors read inside the transport's detail texts and the driver's line,
// and the few errors that the HTTP client half raises itself.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>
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

// The one-line text of an error. Operating-system errors read as the system's
// description followed by their number, "No such file or directory (os error
// 2)", so that the errno can be looked up; other errors give their message.
[[nodiscard]] std::string error_text(const boost::system::error_code& ec);

}  // namespace openrpc::detail

template <>
struct boost::system::is_error_code_enum<openrpc::detail::HttpClientError> : std::true_type {};
