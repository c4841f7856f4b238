/*
 * Formats Boost and standard error codes as text, adding the number only for the system and
 * generic categories, whose values are errno numbers on POSIX.
 */
#include <openrpc/error_text.hpp>

#include <fmt/format.h>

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

std::string errno_text(int error) {
  // The system category makes error_text add the number, so 13 gives "Permission denied (os error
  // 13)" on Linux.
  return error_text(std::error_code(error, std::system_category()));
}

}  // namespace openrpc
