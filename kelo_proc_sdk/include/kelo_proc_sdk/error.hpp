// The message error of the client library's sequences and of the program's
// commands: a message and an ordered chain of causes (the first cause is the
// one directly under the message). The entry prints it as the error report.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace kelo_proc_sdk {

struct Error {
  std::string message;
  std::vector<std::string> causes;
  // The failure beneath the message as a code, when one is known (connect
  // keeps the system's, such as ENOENT or EACCES); empty otherwise. Not
  // part of the display.
  boost::system::error_code code{};
};

template <class T = void>
using Result = boost::system::result<T, Error>;

}  // namespace kelo_proc_sdk

// Renders the message alone; the "Caused by:" layout belongs to the entry's
// report.
template <>
struct fmt::formatter<kelo_proc_sdk::Error> : fmt::formatter<fmt::string_view> {
  auto format(const kelo_proc_sdk::Error& error, fmt::format_context& ctx) const {
    return fmt::formatter<fmt::string_view>::format(error.message, ctx);
  }
};
