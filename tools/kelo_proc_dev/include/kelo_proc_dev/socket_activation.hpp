// The listening socket that a service manager hands over when it starts the
// manager on the first connection (systemd's socket activation): LISTEN_PID
// names the process it is for and LISTEN_FDS the number of descriptors,
// from 3 on. The manager serves one socket, so exactly one is taken; its
// path decides where the lock and the state file go.
#pragma once

#include <boost/system/result.hpp>

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kelo_proc_dev {

// The first descriptor passed, by the protocol's convention.
inline constexpr int first_passed_fd = 3;

struct InheritedSocket {
  int fd = -1;
  std::filesystem::path path;  // the address it is bound to
};

// From the values of LISTEN_PID and LISTEN_FDS (nothing: unset): nothing
// when no socket is passed to this process (`self`), as when the variables
// are unset, name another process (a parent's, inherited), or pass none;
// the socket when exactly one listening Unix stream socket bound to a path
// is passed, made close-on-exec. Anything else is refused with the reason:
// more than one descriptor, values that are not numbers, a descriptor that
// is not such a socket.
[[nodiscard]] boost::system::result<std::optional<InheritedSocket>, std::string> inherited_socket(
    const std::optional<std::string>& listen_pid, const std::optional<std::string>& listen_fds,
    pid_t self);

}  // namespace kelo_proc_dev
