// kelo_proc_dev under load, as a busy development machine would give it:
// a thousand clients in flight at once beside one that sent half a request
// and stalls, every one answered; and no descriptor left behind afterwards.
#include "manager_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelo_proc_dev::test_support {
namespace {

constexpr std::size_t clients = 1000;

int connect_to(const std::filesystem::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + fmt::format_int(pid).str() + "/fd"))
    ++count;
  return count;
}

// Room for every client's descriptor here and in the manager, which
// inherits the limit and serves connections within half of it; false when
// the hard limit does not allow it.
bool raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 2 * clients + 200)
    return false;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Sends every request, then reads every reply to its end (the manager
// closes after answering), all connections open at once. Returns the
// replies, an empty one for a connection that failed.
std::vector<std::string> in_flight_at_once(const std::filesystem::path& socket) {
  const std::string body =
      R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"x"},"id":1})";
  const std::string bytes =
      "POST /rpc HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
      fmt::format_int(body.size()).str() + "\r\n\r\n" + body;
  std::vector<pollfd> fds;
  for (std::size_t i = 0; i < clients; ++i) {
    const int fd = connect_to(socket);
    if (fd >= 0 && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
                       static_cast<ssize_t>(bytes.size())) {
      ::close(fd);
      fds.push_back({-1, POLLIN, 0});
      continue;
    }
    fds.push_back({fd, POLLIN, 0});
  }
  std::vector<std::string> replies(clients);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::size_t open = 0;
  for (const auto& p : fds)
    open += p.fd >= 0 ? 1 : 0;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds.data(), fds.size(), 100) <= 0)
      continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      char buffer[4096];
      const auto n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        replies[i].append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      ::close(fds[i].fd);
      fds[i].fd = -1;
      --open;
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0)
      ::close(p.fd);
  }
  return replies;
}

TEST(ManagerUnderLoad, ServesAThousandClientsBesideAStalledOneAndKeepsNoDescriptor) {
  if (!raise_descriptor_limit())
    GTEST_SKIP() << "the descriptor limit is too low for " << clients << " clients";
  TempDir dir;
  // A request deadline far beyond the test, so that the stalled client stays
  // connected all along.
  RunningManager manager{dir.path(), {"--request-timeout-ms", "600000"}};
  ASSERT_TRUE(manager.ready()) << manager.process().output();
  const pid_t pid = manager.process().pid();
  // The connection of the readiness check may still be closing: the
  // baseline is the fewest descriptors seen over a short while.
  std::size_t baseline = open_descriptors(pid);
  (void)wait_until(
      [&] {
        baseline = std::min(baseline, open_descriptors(pid));
        return false;
      },
      300ms);

  const int stalled = connect_to(manager.socket());
  ASSERT_GE(stalled, 0);
  const std::string half = "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"js";
  ASSERT_EQ(::send(stalled, half.data(), half.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(half.size()));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto replies = in_flight_at_once(manager.socket());
    std::size_t answered = 0;
    for (const auto& reply : replies) {
      if (reply.rfind("HTTP/1.1 200 ", 0) == 0 &&
          reply.find("\"jsonrpc\":\"2.0\"") != std::string::npos)
        ++answered;
    }
    EXPECT_EQ(answered, clients);
  }

  // The stalled client still holds its connection; once it goes, the manager
  // is back to the descriptors it had before any client came.
  ::close(stalled);
  EXPECT_TRUE(wait_until([&] { return open_descriptors(pid) <= baseline; }, 10s))
      << open_descriptors(pid) << " descriptors open, " << baseline << " before";

  struct stat info {};
  ASSERT_EQ(::stat(manager.socket().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Started with a soft limit of 16 descriptors and a hard one of 64, the
// manager raises its own to 64 and serves 32 connections at once: each one
// beyond is answered 503 at once, without waiting for a turn, and once one
// goes a call is served again. Its action runs with the limit it was given.
TEST(ManagerUnderLoad, RefusesConnectionsBeyondItsCapAtOnce) {
  TempDir dir;
  const auto socket = socket_in(dir.path());
  ChildWithOutputFile manager(
      {"/bin/sh", "-c", "ulimit -S -n 16 && ulimit -H -n 64 && exec \"$0\" \"$@\"",
       manager_binary(), "--no-state", "--socket", socket.string(), "--state-dir",
       (dir.path() / "state").string(), "--request-timeout-ms", "600000"},
      {{"PATH", "/usr/bin:/bin"}, {"NO_COLOR", "1"}}, dir.path() / "manager.out");
  ASSERT_TRUE(wait_until([&] {
    return manager.output().find("listening on") != std::string::npos;
  })) << manager.output();

  constexpr std::size_t cap = 32;
  constexpr std::size_t beyond = 4;
  const std::string half = "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{";
  std::vector<int> idle;
  for (std::size_t i = 0; i < cap + beyond; ++i) {
    const int fd = connect_to(socket);
    ASSERT_GE(fd, 0) << i;
    ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(half.size()));
    idle.push_back(fd);
  }
  for (std::size_t i = cap; i < idle.size(); ++i) {
    pollfd answer{idle[i], POLLIN, 0};
    ASSERT_EQ(::poll(&answer, 1, 5000), 1) << "connection " << i << " waits";
    char buffer[512] = {};
    const auto got = ::recv(idle[i], buffer, sizeof buffer - 1, 0);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string_view(buffer).substr(0, 33), "HTTP/1.1 503 Service Unavailable\r") << i;
    EXPECT_NE(std::string_view(buffer).find("the manager serves as many connections as it can"),
              std::string_view::npos);
  }
  for (std::size_t i = 0; i < cap; ++i) {
    pollfd waiting{idle[i], POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "connection " << i << " was answered";
  }
  ::close(idle.front());
  EXPECT_TRUE(wait_until([&] { return answers(socket); }));

  const auto limit = dir.path() / "limit";
  const auto script =
      write_script(dir.path() / "limit.sh", "ulimit -S -n > " + limit.string() + "\nexec sleep 60");
  (void)rpc(socket, "action.set",
            fmt::format(R"({{"spec":{{"name":"limit","script":"{}"}}}})", script.string()));
  (void)rpc(socket, "service.set",
            R"({"config":{"context_name":"core","service":{"name":"svc","actions":["limit"]}}})");
  (void)rpc(socket, "service.restart", R"({"name":"svc"})");
  EXPECT_TRUE(wait_until([&] { return read_file(limit) == "16\n"; })) << read_file(limit);
  for (std::size_t i = 1; i < idle.size(); ++i)
    ::close(idle[i]);
  manager.signal(SIGTERM);
  EXPECT_EQ(manager.wait(), 0) << manager.output();
  EXPECT_NE(
      manager.output().find("refusing new connections: 32 are open, the most it serves at once"),
      std::string::npos)
      << manager.output();
}

}  // namespace
}  // namespace kelo_proc_dev::test_support
