// The message error of the client library's sequences and of the program's
// commands: a message and an ordered chain of causes (the first cause is the
// one directly under the message). The entry prints it as the error report.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace kelo_proc_sdk {

struct Error {
  std::string message;
  std::vector<std::string> causes;
  // The failure beneath the message as a code: the failing call's (the
  // system's for a socket, such as ENOENT or EACCES, as openrpc's
  // error_code.hpp says), or the sequence's own (SequenceError) for a wait
  // that timed out or a state that failed; empty for an error that has none.
  // Not part of the display.
  boost::system::error_code code{};
};

template <class T = void>
using Result = boost::system::result<T, Error>;

// What Result::value() throws on an error: boost::system::system_error with
// the error's code and its message (found by argument-dependent lookup from
// boost::system::result).
[[noreturn]] void throw_exception_from_error(const Error& error,
                                             const boost::source_location& location);

}  // namespace kelo_proc_sdk

// Renders the message alone; the "Caused by:" layout belongs to the entry's
// report.
template <>
struct fmt::formatter<kelo_proc_sdk::Error> : fmt::formatter<fmt::string_view> {
  auto format(const kelo_proc_sdk::Error& error, fmt::format_context& ctx) const {
    return fmt::formatter<fmt::string_view>::format(error.message, ctx);
  }
};
