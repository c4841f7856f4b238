#include "error_text.hpp"

#include <fmt/format.h>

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

const boost::system::error_category& http_client_category() noexcept {
  static const HttpClientCategory category;
  return category;
}

}  // namespace openrpc::detail

namespace openrpc {
namespace {

std::string os_error_text(const std::string& description, int number) {
  return fmt::format("{} (os error {})", description, number);
}

}  // namespace

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return os_error_text(ec.message(), ec.value());
  }
  return ec.message();
}

std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.message(), ec.value());
  return ec.message();
}

}  // namespace openrpc
