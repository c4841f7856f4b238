// How an error reads inside a message shown to the user: the one form of the
// operating system's error text for the whole program, the transport's
// details and the backend's file-system errors alike.
#pragma once

#include <boost/system/error_code.hpp>

#include <cerrno>
#include <string>
#include <system_error>

namespace openrpc {

// The one-line text of an error. Operating-system errors read as the system's
// description followed by their number, "No such file or directory (os error
// 2)", so that the errno can be looked up; other errors give their message.
[[nodiscard]] std::string error_text(const boost::system::error_code& ec);
[[nodiscard]] std::string error_text(const std::error_code& ec);

// The text of an errno value, by default the calling thread's current one:
// what a failed system call reads as.
[[nodiscard]] std::string errno_text(int error = errno);

}  // namespace openrpc
