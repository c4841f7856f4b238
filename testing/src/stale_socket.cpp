/*
 * Leaves a socket file with no listener behind it: the socket is bound, never listens and is
 * closed, which does not remove the path.
 */
#include <kelo_testing/stale_socket.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kelo_testing {

std::error_code bind_stale_socket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // Leaves room for the terminating NUL.
  if (text.size() >= sizeof address.sun_path)
    return std::make_error_code(std::errc::filename_too_long);
  text.copy(address.sun_path, text.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0)
    return {errno, std::system_category()};
  // Filled before close, which could overwrite errno.
  std::error_code error;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    error = {errno, std::system_category()};
  ::close(fd);
  return error;
}

}  // namespace kelo_testing
