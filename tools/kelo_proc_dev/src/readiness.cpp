/*
 * Reports state to a service manager by sending datagrams to the Unix socket named in
 * NOTIFY_SOCKET. The address is checked and built once, then reused for each send. With no socket
 * configured the notifier holds no descriptor and sending succeeds without doing anything, so
 * callers need no special case. A coroutine then repeats the status whenever its text changes.
 */
#include <kelo_proc_dev/readiness.hpp>
#include <openrpc/error_text.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

namespace kelo_proc_dev {

boost::system::result<Notifier, std::string> Notifier::for_socket(
    const std::optional<std::string>& notify_socket) {
  if (!notify_socket || notify_socket->empty())
    return Notifier();
  const std::string& name = *notify_socket;
  if (name.front() != '/' && name.front() != '@') {
    return fmt::format("NOTIFY_SOCKET {} is neither an absolute path nor an abstract name (@…)",
                       name);
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path needs its terminating zero; an abstract name is counted by the
  // address size instead, its "@" standing for the leading zero byte.
  if (name.size() + (name.front() == '/' ? 1 : 0) > sizeof address.sun_path)
    return fmt::format("NOTIFY_SOCKET {} is too long for a socket address", name);
  // The zeroed address already supplies the terminator of a path, so only the name's own bytes are
  // copied.
  std::memcpy(address.sun_path, name.data(), name.size());
  if (name.front() == '@')
    address.sun_path[0] = '\0';
  // The length must be exact, since each byte counted belongs to an abstract name. On Linux, where
  // the path starts at offset 2, "/run/n" gives 2 + 6 + 1 = 9 and "@n" gives 2 + 2 = 4.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                           (name.front() == '/' ? 1 : 0));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return fmt::format("cannot create a socket for NOTIFY_SOCKET: {}", openrpc::errno_text());
  return Notifier(fd, address, size, name);
}

// Leaves -1 in the source, so its destructor does not close the descriptor that moved here.
Notifier::Notifier(Notifier&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      address_(other.address_),
      address_size_(other.address_size_),
      name_(std::move(other.name_)) {}

Notifier::~Notifier() {
  if (fd_ >= 0)
    ::close(fd_);
}

boost::system::result<void, std::string> Notifier::send(std::string_view message) const {
  if (fd_ < 0)
    return {};
  for (;;) {
    const ssize_t sent = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address_), address_size_);
    if (sent >= 0)
      return {};
    // An interrupted call sent nothing, so it is repeated; other errors go to the caller as text.
    if (errno != EINTR)
      return fmt::format("cannot send {} to NOTIFY_SOCKET {}: {}", message, name_,
                         openrpc::errno_text());
  }
}

void notify(const Notifier& notifier, std::string_view message) {
  if (auto sent = notifier.send(message); !sent)
    spdlog::warn("{}", sent.error());
}

// Expects in last_sent the summary the caller has already reported, so the first check sends only
// a change. The notifier is held by reference and must outlive the coroutine.
boost::asio::awaitable<void> keep_status_current(const Notifier& notifier,
                                                 std::function<std::string()> summary,
                                                 std::string last_sent,
                                                 std::chrono::milliseconds period) {
  if (!notifier.enabled())
    co_return;
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  for (;;) {
    pause.expires_after(period);
    auto [ec] = co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec)
      co_return;
    std::string now = summary();
    if (now == last_sent)
      continue;
    notify(notifier, "STATUS=" + now);
    last_sent = std::move(now);
  }
}

}  // namespace kelo_proc_dev
