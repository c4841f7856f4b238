/*
 * Binds a Unix datagram socket under a path or an abstract name, and hands out its messages one at
 * a time with a time limit. Construction reports no failure; receive then returns nothing.
 */
#include <kelo_testing/notify_socket.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace kelo_testing {

NotifySocket::NotifySocket(std::string name) : name_(std::move(name)) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const bool abstract = !name_.empty() && name_.front() == '@';
  // A path needs one more byte for its terminating NUL; an abstract name does not.
  if (fd_ < 0 || name_.empty() || name_.size() + (abstract ? 0 : 1) > sizeof address.sun_path)
    return;
  std::memcpy(address.sun_path, name_.data(), name_.size());
  if (abstract)
    address.sun_path[0] = '\0';
  // Every counted byte is part of an abstract name, so padding would bind a different one.
  const auto size =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + (abstract ? 0 : 1));
  bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), size) == 0;
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0)
    ::close(fd_);
}

std::optional<std::string> NotifySocket::receive(std::chrono::milliseconds limit) const {
  pollfd ready{fd_, POLLIN, 0};
  if (!bound_ || ::poll(&ready, 1, static_cast<int>(limit.count())) != 1)
    return std::nullopt;
  // One datagram per call; bytes past 4096 are cut off.
  std::string message(4096, '\0');
  const ssize_t size = ::recv(fd_, message.data(), message.size(), 0);
  if (size < 0)
    return std::nullopt;
  message.resize(static_cast<std::size_t>(size));
  return message;
}

}  // namespace kelo_testing
