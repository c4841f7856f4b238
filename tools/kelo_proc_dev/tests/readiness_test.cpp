// The notifier's side of the readiness protocol, against a datagram socket
// of the test's own: which NOTIFY_SOCKET values it takes, and that each
// message arrives as one datagram, on a path or in the abstract namespace.
#include <kelo_proc_dev/readiness.hpp>
#include <kelo_testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace kelo_proc_dev {
namespace {

// A bound datagram socket; `receive` waits at most a second.
class Receiver {
 public:
  explicit Receiver(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name.front() == '@')
      address.sun_path[0] = '\0';
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                             (name.front() == '@' ? 0 : 1));
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), size) == 0;
  }
  ~Receiver() { ::close(fd_); }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  [[nodiscard]] bool bound() const { return bound_; }
  [[nodiscard]] std::optional<std::string> receive() const {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 1000) != 1)
      return std::nullopt;
    std::string message(4096, '\0');
    const ssize_t size = ::recv(fd_, message.data(), message.size(), 0);
    if (size < 0)
      return std::nullopt;
    message.resize(static_cast<std::size_t>(size));
    return message;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(Notifier, WhichNotifySocketValuesItTakes) {
  struct Case {
    std::optional<std::string> value;
    bool accepted;
    bool enabled;
  };
  const Case cases[] = {
      {std::nullopt, true, false},
      {"", true, false},
      {"/run/user/1000/systemd/notify", true, true},
      {"@abstract", true, true},
      {"relative/notify", false, false},
      {"notify", false, false},
      {"/" + std::string(sizeof(sockaddr_un::sun_path) - 2, 'p'), true, true},
      {"/" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'p'), false, false},
      {"@" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'a'), true, true},
      {"@" + std::string(sizeof(sockaddr_un::sun_path), 'a'), false, false},
  };
  for (const Case& c : cases) {
    const auto notifier = Notifier::for_socket(c.value);
    ASSERT_EQ(static_cast<bool>(notifier), c.accepted) << c.value.value_or("(unset)");
    if (notifier)
      EXPECT_EQ(notifier->enabled(), c.enabled) << *c.value;
    else
      EXPECT_NE(notifier.error().find(*c.value), std::string::npos) << notifier.error();
  }
}

TEST(Notifier, EachMessageIsOneDatagram) {
  kelo_testing::TempDir dir;
  const std::string path = (dir.path() / "notify").string();
  const std::string abstract = "@kelo_proc_dev_test_" + std::to_string(::getpid());
  for (const std::string& name : {path, abstract}) {
    const Receiver receiver(name);
    ASSERT_TRUE(receiver.bound()) << name;
    const auto notifier = Notifier::for_socket(name);
    ASSERT_TRUE(notifier) << notifier.error();
    EXPECT_TRUE(notifier->send("READY=1\nSTATUS=no services"));
    EXPECT_TRUE(notifier->send("STOPPING=1"));
    EXPECT_EQ(receiver.receive(), "READY=1\nSTATUS=no services") << name;
    EXPECT_EQ(receiver.receive(), "STOPPING=1") << name;
  }
}

TEST(Notifier, ANoteThatCannotBeSentSaysWhere) {
  kelo_testing::TempDir dir;
  const std::string gone = (dir.path() / "nobody").string();
  const auto notifier = Notifier::for_socket(gone);
  ASSERT_TRUE(notifier);
  const auto sent = notifier->send("READY=1");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "cannot send READY=1 to NOTIFY_SOCKET " + gone +
                              ": No such file or directory (os error 2)");
  EXPECT_TRUE(Notifier().send("READY=1"))
      << "a notifier for no one sends nothing, and that is fine";
}

}  // namespace
}  // namespace kelo_proc_dev
