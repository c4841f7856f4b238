/*
 * Decides from the values of LISTEN_PID and LISTEN_FDS whether this process was handed a listening
 * socket, and checks that the socket can be served. inherited_socket has three outcomes: an empty
 * optional when nothing was passed to this process, a reason as text when what was passed cannot
 * be used, or the descriptor with its path. The descriptor itself is examined only once both
 * values have been accepted.
 */
#include <kelo_proc_dev/socket_activation.hpp>
#include <openrpc/error_text.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <system_error>

namespace kelo_proc_dev {
namespace {

std::optional<long> decimal(const std::string& text) {
  long value = 0;
  const char* const end = text.data() + text.size();
  auto [after, error] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character that does not fit, so "12x" is caught by after != end;
  // a value too large for long is caught by error.
  if (text.empty() || error != std::errc() || after != end || value < 0)
    return std::nullopt;
  return value;
}

// A failed query gives -1, which matches none of the values the callers compare with, so it counts
// as a mismatch.
int int_option(int fd, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, name, &value, &size) != 0)
    return -1;
  return value;
}

using PathOrReason = boost::system::result<std::filesystem::path, std::string>;

PathOrReason refused(std::string reason) {
  return PathOrReason(boost::system::in_place_error, std::move(reason));
}

// The path the descriptor listens on, or why it cannot be served.
PathOrReason listening_path(int fd) {
  // Tested first so that a closed descriptor gets its own reason; the option queries below would
  // fail on it too and report the wrong kind of socket.
  if (::fcntl(fd, F_GETFD) < 0)
    return refused(fmt::format("descriptor {} is not open: {}", fd, openrpc::errno_text()));
  if (int_option(fd, SO_DOMAIN) != AF_UNIX || int_option(fd, SO_TYPE) != SOCK_STREAM)
    return refused(fmt::format("descriptor {} is not a Unix stream socket", fd));
  if (int_option(fd, SO_ACCEPTCONN) != 1)
    return refused(fmt::format("descriptor {} is a socket that does not listen", fd));
  sockaddr_un address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return refused(
        fmt::format("cannot read the address of descriptor {}: {}", fd, openrpc::errno_text()));
  // The size written back includes the address family. An unnamed socket returns no more than
  // that, which makes path_size 0 and keeps the subtraction from wrapping.
  const auto path_size = size > offsetof(sockaddr_un, sun_path)
                             ? static_cast<std::size_t>(size) - offsetof(sockaddr_un, sun_path)
                             : std::size_t{0};
  // The lock lives beside the socket and the state directory is named
  // after its path, so it needs one: an abstract or unnamed socket has none.
  if (path_size == 0 || address.sun_path[0] != '/')
    return refused(fmt::format("the socket of descriptor {} is not bound to a path", fd));
  return PathOrReason(boost::system::in_place_value,
                      std::string(address.sun_path, ::strnlen(address.sun_path, path_size)));
}

}  // namespace

boost::system::result<std::optional<InheritedSocket>, std::string> inherited_socket(
    const std::optional<std::string>& listen_pid, const std::optional<std::string>& listen_fds,
    pid_t self) {
  if (!listen_pid || !listen_fds)
    return std::nullopt;
  // The pid is settled before the count is parsed, so a malformed LISTEN_FDS meant for another
  // process is no error here.
  const auto pid = decimal(*listen_pid);
  if (!pid)
    return fmt::format("LISTEN_PID {} is not a process id", *listen_pid);
  // Left in the environment by a parent that was started with a socket:
  // not ours to take.
  if (*pid != self)
    return std::nullopt;
  const auto count = decimal(*listen_fds);
  if (!count)
    return fmt::format("LISTEN_FDS {} is not a number of descriptors", *listen_fds);
  // Zero descriptors is treated like no activation at all, while two or more are refused rather
  // than served in part.
  if (*count == 0)
    return std::nullopt;
  if (*count != 1) {
    return fmt::format(
        "the service manager passed {} sockets (LISTEN_FDS); kelo_proc_dev serves one", *count);
  }
  auto path = listening_path(first_passed_fd);
  if (!path)
    return fmt::format("cannot serve the socket passed by the service manager: {}", path.error());
  ::fcntl(first_passed_fd, F_SETFD, ::fcntl(first_passed_fd, F_GETFD) | FD_CLOEXEC);
  // The descriptor is passed on by number, not duplicated, and no return above closes it.
  return InheritedSocket{first_passed_fd, std::move(*path)};
}

}  // namespace kelo_proc_dev
