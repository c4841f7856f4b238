// The listener's claim on the socket path: what it makes, what it refuses to
// touch, that no child of an ended holder keeps it, and that it removes
// exactly what it made, once, and only while its path still names it.
#include <kelo_proc_dev/listener.hpp>
#include <kelo_testing/stale_socket.hpp>
#include <kelo_testing/temp_dir.hpp>

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

namespace kelo_proc_dev {
namespace {

namespace fs = std::filesystem;

fs::perms mode_of(const fs::path& path) {
  return fs::symlink_status(path).permissions();
}

std::string lock_of(const fs::path& socket) {
  return socket.string() + ".lock";
}

// A socket that another program listens on, without any lock file.
class ForeignListener {
 public:
  explicit ForeignListener(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(fd_, 4) == 0;
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;
  ~ForeignListener() { ::close(fd_); }
  [[nodiscard]] bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

// Another process that claims the socket. It `holds` the claim until the
// test ends, or it ends at once without giving it up (as a manager killed by
// SIGKILL does), `ended_leaving_a_child` that it forked and that keeps its
// descriptors, as a keeper does until its exec.
class OtherClaimant {
 public:
  enum class Ending { holds, ended_leaving_a_child };

  OtherClaimant(const fs::path& socket, Ending ending) {
    if (::pipe(ready_.data()) != 0 || ::pipe(release_.data()) != 0)
      return;
    pid_ = ::fork();
    if (pid_ == 0)
      run(socket, ending);
    ::close(std::exchange(ready_[1], -1));
    ::close(std::exchange(release_[0], -1));
    char answer = 'n';
    claimed_ = ::read(ready_[0], &answer, 1) == 1 && answer == 'y';
    if (ending == Ending::ended_leaving_a_child)
      reap();
  }
  OtherClaimant(const OtherClaimant&) = delete;
  OtherClaimant& operator=(const OtherClaimant&) = delete;
  ~OtherClaimant() {
    ::close(release_[1]);
    ::close(ready_[0]);
    reap();
  }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool claimed() const { return claimed_; }

 private:
  [[noreturn]] void run(const fs::path& socket, Ending ending) {
    ::close(ready_[0]);
    ::close(release_[1]);
    boost::asio::io_context io;
    auto listener = Listener::claim(io, socket);
    const char answer = listener ? 'y' : 'n';
    [[maybe_unused]] const auto sent = ::write(ready_[1], &answer, 1);
    if (ending == Ending::ended_leaving_a_child && ::fork() != 0)
      ::_exit(0);
    char ignored = 0;
    [[maybe_unused]] const auto until_released = ::read(release_[0], &ignored, 1);
    ::_exit(0);
  }
  void reap() {
    int ignored = 0;
    if (pid_ > 0)
      ::waitpid(std::exchange(pid_, -1), &ignored, 0);
  }

  std::array<int, 2> ready_{-1, -1};
  std::array<int, 2> release_{-1, -1};
  pid_t pid_ = -1;
  bool claimed_ = false;
};

class ListenerTest : public ::testing::Test {
 protected:
  kelo_testing::TempDir dir;
  boost::asio::io_context io;
  fs::path socket = dir.path() / "a" / "b" / "rpc.sock";
};

TEST_F(ListenerTest, MakesAPrivateDirectorySocketAndLockAndRemovesThemWhenItEnds) {
  {
    auto listener = Listener::claim(io, socket);
    ASSERT_TRUE(listener) << listener.error().message;
    EXPECT_TRUE(listener->accepting());
    EXPECT_EQ(mode_of(dir.path() / "a"), fs::perms::owner_all);
    EXPECT_EQ(mode_of(socket.parent_path()), fs::perms::owner_all);
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(socket)));
    EXPECT_EQ(mode_of(socket), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(fs::is_regular_file(lock_of(socket)));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
  EXPECT_FALSE(fs::exists(lock_of(socket)));
  // The directories stay: other files (logs, state) live in them.
  EXPECT_TRUE(fs::is_directory(socket.parent_path()));
}

TEST_F(ListenerTest, AClaimThatAnotherProcessHoldsIsRefusedNamingIt) {
  OtherClaimant other(socket, OtherClaimant::Ending::holds);
  ASSERT_TRUE(other.claimed());
  auto second = Listener::claim(io, socket);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().taken);
  EXPECT_EQ(second.error().message,
            fmt::format("another kelo_proc_dev (pid {0}) holds {1}; not starting a second one: use "
                        "that one, or stop it first (kill {0}), or choose another --socket",
                        other.pid(), lock_of(socket)));
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(socket)));
  EXPECT_TRUE(fs::exists(lock_of(socket)));
}

// A holder killed right after a fork leaves a child that holds every
// descriptor of its until that child's exec: neither the lock nor the
// listening socket it still holds keeps the next manager out.
TEST_F(ListenerTest, NoChildOfAnEndedHolderKeepsTheClaim) {
  OtherClaimant other(socket, OtherClaimant::Ending::ended_leaving_a_child);
  ASSERT_TRUE(other.claimed());
  auto listener = Listener::claim(io, socket);
  ASSERT_TRUE(listener) << listener.error().message;
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(socket)));
}

TEST_F(ListenerTest, AStaleSocketFileIsReplaced) {
  fs::create_directories(socket.parent_path());
  ASSERT_EQ(kelo_testing::bind_stale_socket(socket), std::error_code{});
  auto listener = Listener::claim(io, socket);
  ASSERT_TRUE(listener) << listener.error().message;
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(socket)));
}

// What the listener did not make is left where it is when the claim fails,
// and the failed claim leaves no lock behind.
TEST_F(ListenerTest, WhatItRefusesItLeavesUntouched) {
  fs::create_directories(socket.parent_path());
  {
    std::ofstream(socket) << "someone's notes\n";
    auto listener = Listener::claim(io, socket);
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().message,
              socket.string() + " exists and is not a socket; not touching it");
    EXPECT_FALSE(listener.error().taken);
    EXPECT_EQ(fs::file_size(socket), 16u);
    EXPECT_FALSE(fs::exists(lock_of(socket)));
    fs::remove(socket);
  }
  {
    ForeignListener foreign(socket);
    ASSERT_TRUE(foreign.bound());
    auto listener = Listener::claim(io, socket);
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().message,
              "another process manager answers on " + socket.string() +
                  " (a socket unit, say); not starting a second one: use that one, or stop it "
                  "first");
    EXPECT_TRUE(listener.error().taken);
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(socket)));
    EXPECT_FALSE(fs::exists(lock_of(socket)));
  }
}

TEST_F(ListenerTest, APathNoSocketAddressHoldsIsRefusedBeforeAnythingIsMade) {
  const fs::path long_socket = dir.path() / "d" / (std::string(sizeof(sockaddr_un::sun_path), 's'));
  auto listener = Listener::claim(io, long_socket);
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().message,
            "socket path " + long_socket.string() + " is empty or too long for a Unix socket");
  EXPECT_FALSE(fs::exists(dir.path() / "d"));
}

// Given up once, a claim removes nothing more: by then the path may belong
// to the next manager.
TEST_F(ListenerTest, ReleasedOnceItLeavesTheNextClaimAlone) {
  auto first = Listener::claim(io, socket);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->release());
  EXPECT_FALSE(first->accepting());
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
  EXPECT_FALSE(fs::exists(lock_of(socket)));
  auto next = Listener::claim(io, socket);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_TRUE(first->release());
  { const Listener ended = std::move(*first); }
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(socket)));
  EXPECT_TRUE(fs::exists(lock_of(socket)));
}

// Another program that takes the socket's path (a socket unit binds a socket
// of its own there) takes every new client: the listener sees it, and at
// its end removes neither that socket nor a lock file that is not its own.
TEST_F(ListenerTest, WhatTookItsPathsIsSeenAndLeftInPlace) {
  auto listener = Listener::claim(io, socket);
  ASSERT_TRUE(listener) << listener.error().message;
  EXPECT_EQ(listener->socket_path_state(), SocketPathState::ours);
  fs::remove(socket);
  EXPECT_EQ(listener->socket_path_state(), SocketPathState::missing);
  ForeignListener foreign(socket);
  ASSERT_TRUE(foreign.bound());
  EXPECT_EQ(listener->socket_path_state(), SocketPathState::replaced);
  fs::remove(lock_of(socket));
  std::ofstream(lock_of(socket)) << "another's\n";

  EXPECT_TRUE(listener->release());
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(socket)));
  EXPECT_EQ(kelo_testing::read_file(lock_of(socket)), "another's\n");
}

}  // namespace
}  // namespace kelo_proc_dev
