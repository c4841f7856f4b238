// The listener's claim on the socket path: what it makes, what it refuses to
// touch, and that it removes exactly what it made, once.
#include <kelo_proc_dev/listener.hpp>
#include <kelo_testing/stale_socket.hpp>
#include <kelo_testing/temp_dir.hpp>

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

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

class ListenerTest : public ::testing::Test {
 protected:
  kelo_testing::TempDir dir;
  boost::asio::io_context io;
  fs::path socket = dir.path() / "a" / "b" / "rpc.sock";
};

TEST_F(ListenerTest, MakesAPrivateDirectorySocketAndLockAndRemovesThemWhenItEnds) {
  {
    auto listener = Listener::claim(io, socket);
    ASSERT_TRUE(listener) << listener.error();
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

TEST_F(ListenerTest, ASecondClaimIsRefusedAndLeavesTheFirstIntact) {
  auto first = Listener::claim(io, socket);
  ASSERT_TRUE(first) << first.error();
  auto second = Listener::claim(io, socket);
  ASSERT_FALSE(second);
  // The first claim is this process's: the lock file names it.
  EXPECT_EQ(second.error(), "another kelo_proc_dev (pid " + std::to_string(::getpid()) +
                                ") holds " + lock_of(socket) + "; not starting a second one");
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(socket)));
  EXPECT_TRUE(fs::exists(lock_of(socket)));
}

TEST_F(ListenerTest, AStaleSocketFileIsReplaced) {
  fs::create_directories(socket.parent_path());
  ASSERT_EQ(kelo_testing::bind_stale_socket(socket), std::error_code{});
  auto listener = Listener::claim(io, socket);
  ASSERT_TRUE(listener) << listener.error();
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
    EXPECT_EQ(listener.error(), socket.string() + " exists and is not a socket; not touching it");
    EXPECT_EQ(fs::file_size(socket), 16u);
    EXPECT_FALSE(fs::exists(lock_of(socket)));
    fs::remove(socket);
  }
  {
    ForeignListener foreign(socket);
    ASSERT_TRUE(foreign.bound());
    auto listener = Listener::claim(io, socket);
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error(), "another process manager answers on " + socket.string() +
                                    "; not starting a second one");
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(socket)));
    EXPECT_FALSE(fs::exists(lock_of(socket)));
  }
}

TEST_F(ListenerTest, APathNoSocketAddressHoldsIsRefusedBeforeAnythingIsMade) {
  const fs::path long_socket = dir.path() / "d" / (std::string(sizeof(sockaddr_un::sun_path), 's'));
  auto listener = Listener::claim(io, long_socket);
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error(),
            "socket path " + long_socket.string() + " is empty or too long for a Unix socket");
  EXPECT_FALSE(fs::exists(dir.path() / "d"));
}

// Given up once, a claim removes nothing more: by then the path may belong
// to the next manager.
TEST_F(ListenerTest, ReleasedOnceItLeavesTheNextClaimAlone) {
  auto first = Listener::claim(io, socket);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->release());
  EXPECT_FALSE(first->accepting());
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
  EXPECT_FALSE(fs::exists(lock_of(socket)));
  auto next = Listener::claim(io, socket);
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(first->release());
  { const Listener ended = std::move(*first); }
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(socket)));
  EXPECT_TRUE(fs::exists(lock_of(socket)));
}

// Files that cannot be removed (here a directory in each one's place, the
// same failure for root as for anyone) are named with the system's reason,
// each of them, and the claim is given up all the same.
TEST_F(ListenerTest, ReleaseNamesEachFileItCouldNotRemove) {
  auto listener = Listener::claim(io, socket);
  ASSERT_TRUE(listener) << listener.error();
  for (const fs::path& path : {socket, fs::path(lock_of(socket))}) {
    fs::remove(path);
    fs::create_directories(path / "in the way");
  }
  const auto released = listener->release();
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error(),
            fmt::format("cannot remove the socket {0}: Is a directory (os error 21); cannot remove "
                        "the lock file {0}.lock: Is a directory (os error 21)",
                        socket.string()));
  EXPECT_FALSE(listener->accepting());
  EXPECT_TRUE(listener->release());
}

}  // namespace
}  // namespace kelo_proc_dev
