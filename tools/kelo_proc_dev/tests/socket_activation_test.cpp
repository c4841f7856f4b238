// Which sockets a service manager may hand over: the variables' values, and
// the descriptor itself, put at descriptor 3 for each case as systemd would.
#include <kelo_proc_dev/socket_activation.hpp>
#include <kelo_testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

namespace kelo_proc_dev {
namespace {

// LISTEN_PID has to match the process id given as the third argument before the sockets count as
// meant for this process, so the cases that should get past that check use this value.
const std::string self = std::to_string(::getpid());

TEST(InheritedSocket, VariablesThatPassNoSocketOrAreRefused) {
  struct Case {
    // Unset and empty differ: std::nullopt is an absent variable and means no socket, while an
    // empty LISTEN_PID is a value that is not a number and is refused.
    std::optional<std::string> listen_pid;
    std::optional<std::string> listen_fds;
    std::string refusal;  // empty: no socket, as without socket activation
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {self, std::nullopt, ""},
      {std::nullopt, "1", ""},
      {"1", "1", ""},  // a parent's, left in the environment
      {self, "0", ""},
      {"", "1", "LISTEN_PID  is not a process id"},
      {"12x", "1", "LISTEN_PID 12x is not a process id"},
      {self, "one", "LISTEN_FDS one is not a number of descriptors"},
      {self, "-1", "LISTEN_FDS -1 is not a number of descriptors"},
      {self, "2", "the service manager passed 2 sockets (LISTEN_FDS); kelo_proc_dev serves one"},
  };
  for (const Case& c : cases) {
    // The result has two layers: the outer one fails on a refusal and carries its text, the inner
    // optional is empty when there is no socket to take over.
    const auto found = inherited_socket(c.listen_pid, c.listen_fds, ::getpid());
    if (c.refusal.empty()) {
      ASSERT_TRUE(found) << found.error();
      EXPECT_FALSE(*found);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), c.refusal);
    }
  }
}

// Puts what `make` opens at descriptor 3 for one call, and restores it.
class AtDescriptor3 {
 public:
  // Keeps what descriptor 3 held on a number from 10 up, out of the way of the case. If 3 was not
  // open the call gives -1, which the destructor reads as nothing to put back.
  explicit AtDescriptor3(int fd) : saved_(::fcntl(3, F_DUPFD_CLOEXEC, 10)) {
    if (fd >= 0) {
      ::dup2(fd, 3);
      ::close(fd);
    } else {
      ::close(3);
    }
  }
  // The close matters when nothing was saved: descriptor 3 then ends up closed, as it was before
  // the case.
  ~AtDescriptor3() {
    ::close(3);
    if (saved_ >= 0) {
      ::dup2(saved_, 3);
      ::close(saved_);
    }
  }
  AtDescriptor3(const AtDescriptor3&) = delete;
  AtDescriptor3& operator=(const AtDescriptor3&) = delete;

 private:
  int saved_;
};

int unix_socket(int type, const std::string& name, bool listen) {
  const int fd = ::socket(AF_UNIX, type, 0);
  if (name.empty())
    return fd;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  const bool abstract = name.front() == '@';
  if (abstract)
    address.sun_path[0] = '\0';
  // A path is passed with its terminating zero, which the zeroed address supplies. In an abstract
  // name each byte counts, so none is added: the 30 characters of "@kelo_proc_dev_activation_test"
  // give the offset of sun_path plus 30.
  const auto size =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), size);
  if (listen)
    ::listen(fd, 1);
  return fd;
}

TEST(InheritedSocket, OnlyAListeningUnixStreamSocketWithAPath) {
  kelo_testing::TempDir dir;
  const std::string path = (dir.path() / "rpc.sock").string();
  struct Case {
    std::string what;
    // A function, so that a descriptor is opened when its case runs and not while the table is
    // built. The bound cases use different paths because a socket's file outlives its descriptor
    // and a second bind to it would fail.
    std::function<int()> make;
    std::string refusal;  // empty: served
  };
  const Case cases[] = {
      {"listening", [&] { return unix_socket(SOCK_STREAM, path, true); }, ""},
      {"bound, not listening", [&] { return unix_socket(SOCK_STREAM, path + "2", false); },
       "descriptor 3 is a socket that does not listen"},
      {"abstract", [] { return unix_socket(SOCK_STREAM, "@kelo_proc_dev_activation_test", true); },
       "the socket of descriptor 3 is not bound to a path"},
      {"datagram", [&] { return unix_socket(SOCK_DGRAM, path + "3", false); },
       "descriptor 3 is not a Unix stream socket"},
      {"TCP", [] { return ::socket(AF_INET, SOCK_STREAM, 0); },
       "descriptor 3 is not a Unix stream socket"},
      {"a file", [] { return ::open("/dev/null", O_RDONLY); },
       "descriptor 3 is not a Unix stream socket"},
      {"closed", [] { return -1; }, "descriptor 3 is not open: Bad file descriptor (os error 9)"},
  };
  for (const Case& c : cases) {
    const AtDescriptor3 placed(c.make());
    const auto found = inherited_socket(self, "1", ::getpid());
    if (c.refusal.empty()) {
      ASSERT_TRUE(found) << c.what << ": " << found.error();
      ASSERT_TRUE(*found) << c.what;
      EXPECT_EQ((*found)->fd, 3);
      EXPECT_EQ((*found)->path, path);
      // The sockets are made without close-on-exec, so finding the flag here shows that
      // inherited_socket set it.
      EXPECT_NE(::fcntl(3, F_GETFD) & FD_CLOEXEC, 0) << "the programs it starts must not get it";
    } else {
      ASSERT_FALSE(found) << c.what;
      EXPECT_EQ(found.error(),
                "cannot serve the socket passed by the service manager: " + c.refusal)
          << c.what;
    }
  }
}

}  // namespace
}  // namespace kelo_proc_dev
