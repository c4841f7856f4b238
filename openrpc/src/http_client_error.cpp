/*
 * Gives the HTTP client errors their category: the number in an error code is cast back to the
 * enum and worded as a fixed phrase, and a number outside the enum gets a general one.
 */
#include "http_client_error.hpp"

#include <string>

namespace openrpc::detail {
namespace {

// error_category has a protected non-virtual destructor by design: categories
// are never deleted through it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class HttpClientCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "openrpc.http_client"; }

  std::string message(int value) const override {
    switch (static_cast<HttpClientError>(value)) {
      case HttpClientError::invalid_target:
        return "request target is not an origin-form path";
      case HttpClientError::unexpected_bytes:
        return "unexpected bytes from the peer after the response";
    }
    return "unknown HTTP client error";
  }
};
#pragma GCC diagnostic pop

}  // namespace

// Boost compares categories without an id by address, so callers must share this one object.
const boost::system::error_category& http_client_category() noexcept {
  static const HttpClientCategory category;
  return category;
}

}  // namespace openrpc::detail
