// What the manager tells a service manager that waits for it (a systemd
// unit of Type=notify): READY=1 once its state is restored and its socket
// accepts, STATUS= lines saying what it runs, STOPPING=1 when it begins to
// stop. The protocol is one text datagram per message to the Unix socket
// that NOTIFY_SOCKET names ("@" first for the abstract namespace); it is
// written out here rather than taken from libsystemd, whose shared library
// the static manager could not link, for the few lines it takes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelo_proc_dev {

class Notifier {
 public:
  // A notifier that sends nothing: no service manager waits.
  Notifier() = default;
  // For the socket that `notify_socket` (the value of NOTIFY_SOCKET) names,
  // or silent when it is unset or empty. A name that is neither an absolute
  // path nor "@…", or too long for a socket address, is refused.
  [[nodiscard]] static boost::system::result<Notifier, std::string> for_socket(
      const std::optional<std::string>& notify_socket);

  Notifier(Notifier&& other) noexcept;
  Notifier& operator=(Notifier&&) = delete;
  ~Notifier();

  // Sends one message, such as "READY=1" or "STATUS=…", as one datagram.
  // Returns why it could not be sent; nothing is retried.
  [[nodiscard]] boost::system::result<void, std::string> send(std::string_view message) const;

  [[nodiscard]] bool enabled() const noexcept { return fd_ >= 0; }

 private:
  Notifier(int fd, const sockaddr_un& address, socklen_t size, std::string name)
      : fd_(fd), address_(address), address_size_(size), name_(std::move(name)) {}

  int fd_ = -1;
  sockaddr_un address_{};
  socklen_t address_size_ = 0;
  std::string name_;
};

// Sends one message, logging a warning when it cannot be sent: a service
// manager that misses a note is no reason to stop serving.
void notify(const Notifier& notifier, std::string_view message);

// Sends "STATUS=" and the summary whenever the summary differs from the one
// last sent, looking every `period`, until its executor stops. Returns at
// once when the notifier sends nothing.
[[nodiscard]] boost::asio::awaitable<void> keep_status_current(const Notifier& notifier,
                                                               std::function<std::string()> summary,
                                                               std::string last_sent,
                                                               std::chrono::milliseconds period);

}  // namespace kelo_proc_dev
