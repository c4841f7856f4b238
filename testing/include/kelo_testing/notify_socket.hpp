// The receiving end of the readiness protocol of a service manager, for
// tests of a program told to report on NOTIFY_SOCKET: a datagram socket
// bound at a path or an abstract name ("@…"), whose messages are awaited
// with a time limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kelo_testing {

class NotifySocket {
 public:
  // Binds at `name`; bound() says whether that worked.
  explicit NotifySocket(std::string name);
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  ~NotifySocket();

  [[nodiscard]] bool bound() const { return bound_; }
  // The value to give as NOTIFY_SOCKET.
  [[nodiscard]] const std::string& name() const { return name_; }
  // The next datagram, or nothing when none came within `limit`.
  [[nodiscard]] std::optional<std::string> receive(std::chrono::milliseconds limit) const;

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace kelo_testing
