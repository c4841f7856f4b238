// A listener whose queue of unaccepted connections is full: a Unix-domain
// connect then fails at once (EAGAIN) instead of waiting, and the socket is
// left unconnected. Both connect and send must report that as the connect
// failure it is, not as a connection made.
#include "exchange.hpp"
#include <kelo_testing/temp_dir.hpp>
#include <openrpc/transport.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace openrpc {
namespace {

namespace asio = boost::asio;

// A bound socket that listens with a backlog of zero and never accepts, with
// one connection already waiting in that backlog, which makes it full.
class FullListener {
 public:
  explicit FullListener(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const auto* raw = reinterpret_cast<const sockaddr*>(&address);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(::bind(listener_, raw, sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 0), 0);
    waiting_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(waiting_, raw, sizeof address), 0);
  }
  ~FullListener() {
    ::close(waiting_);
    ::close(listener_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

 private:
  int listener_ = -1;
  int waiting_ = -1;
};

std::string run(asio::awaitable<std::string> task) {
  asio::io_context context;
  std::string out = "<did not finish>";
  asio::co_spawn(context, std::move(task), [&out](std::exception_ptr e, std::string value) {
    if (!e)
      out = std::move(value);
  });
  context.run_for(std::chrono::seconds(10));
  return out;
}

TEST(FullBacklog, ConnectFailsWithTheSystemsReason) {
  kelo_testing::TempDir dir;
  const std::string path = (dir.path() / "rpc.sock").string();
  FullListener listener(path);
  const std::string expected = fmt::format(
      "Connection error: Failed to connect to {}: Resource temporarily unavailable (os error 11)",
      path);
  EXPECT_EQ(run([](std::string p) -> asio::awaitable<std::string> {
              auto transport = co_await OpenRpcTransport::connect(std::move(p));
              co_return transport ? "connected" : fmt::format("{}", transport.error());
            }(path)),
            expected);
  EXPECT_EQ(run([](std::string p) -> asio::awaitable<std::string> {
              auto reply = co_await detail::exchange(p, "/rpc", R"({"id":1})");
              co_return reply ? "ok: " + *reply : fmt::format("{}", reply.error());
            }(path)),
            expected);
}

}  // namespace
}  // namespace openrpc
