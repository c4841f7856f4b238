// The optional reply deadline of send: a peer that keeps silent past it
// fails the exchange with the time it was given named in the detail, at
// whatever stage it stops; a peer that answers before it is waited for as
// without one; and without a deadline nothing is ever cut short.
#include <kelo_testing/fake_peer.hpp>
#include <kelo_testing/temp_dir.hpp>
#include <openrpc/transport.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace openrpc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kelo_testing::FakePeer;
using kelo_testing::PeerOptions;
using kelo_testing::Script;
using Clock = std::chrono::steady_clock;

constexpr auto deadline = 20s;

using Limit = std::optional<std::chrono::seconds>;

// Sends with the deadline `limit` from now.
asio::awaitable<std::string> send_once(std::string path, Limit limit) {
  auto transport = co_await OpenRpcTransport::connect(std::move(path));
  if (!transport)
    co_return fmt::format("{}", transport.error());
  ReplyDeadline reply_by;
  if (limit)
    reply_by = ReplyDeadline::within(*limit);
  auto reply = co_await transport->send(R"({"id":1})", reply_by);
  co_return reply ? "ok: " + *reply : fmt::format("{}", reply.error());
}

// Runs the send on two threads, so that the limit's expiry and the exchange
// may meet on different ones.
std::string run(asio::awaitable<std::string> task) {
  asio::io_context context(2);
  std::string out = "<did not finish>";
  asio::co_spawn(context, std::move(task), [&out](std::exception_ptr e, std::string value) {
    if (!e)
      out = std::move(value);
  });
  std::thread other([&context] { context.run_for(deadline); });
  context.run_for(deadline);
  other.join();
  return out;
}

TEST(ResponseLimit, SilenceAtEveryStageFailsWithTheLimitAndAnswersInTimeAreKept) {
  const std::string ok_reply = Script::response(200, "fine");
  struct Case {
    const char* name;
    Script on_accept;
    Script on_request;
    Limit limit;
    std::string expected;
    std::chrono::milliseconds at_least;
  };
  const Case cases[] = {
      {"never reads the request",
       Script{}.hang(),
       {},
       1s,
       "Transport error: Request failed: no response within 1s",
       1000ms},
      {"reads the request, never answers",
       {},
       Script{}.hang(),
       1s,
       "Transport error: Request failed: no response within 1s",
       1000ms},
      {"sends half the head, then nothing",
       {},
       Script{}.send(ok_reply.substr(0, 10)).hang(),
       1s,
       "Transport error: Request failed: no response within 1s",
       1000ms},
      // The head reaches the exchange as soon as it is in, so a body that
      // stalls after it is a body that breaks off.
      {"sends the head and part of the body, then nothing",
       {},
       Script{}.send("HTTP/1.1 200 OK\r\ncontent-length: 9\r\n\r\nhalf").hang(),
       1s,
       "Transport error: Failed to read response body: the reply did not complete within 1s",
       1000ms},
      {"sends a first frame of the body, then nothing",
       {},
       Script{}
           .send("HTTP/1.1 200 OK\r\ncontent-length: 2097152\r\n\r\n" +
                 std::string(1536 * 1024, 'b'))
           .hang(),
       1s,
       "Transport error: Failed to read response body: the reply did not complete within 1s",
       1000ms},
      {"keeps sending the body past the limit",
       {},
       Script{}
           .send("HTTP/1.1 200 OK\r\ncontent-length: 100000\r\n\r\n")
           .send_split(std::string(200, 'b'), 10, 100ms),
       1s,
       "Transport error: Failed to read response body: the reply did not complete within 1s",
       1000ms},
      {"answers before the limit", {}, Script{}.pause(300ms).send(ok_reply), 1s, "ok: fine", 300ms},
      {"trickles the reply within the limit",
       {},
       Script{}.send_split(ok_reply, 8, 20ms),
       1s,
       "ok: fine",
       0ms},
      {"no limit: a slow answer is waited for",
       {},
       Script{}.pause(1500ms).send(ok_reply),
       std::nullopt,
       "ok: fine",
       1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelo_testing::TempDir dir;
    const std::string path = (dir.path() / "rpc.sock").string();
    const Script on_request = c.on_request;
    FakePeer peer(
        path, [on_request](const kelo_testing::HttpRequest&) { return on_request; },
        PeerOptions{.on_accept = c.on_accept});
    const auto start = Clock::now();
    EXPECT_EQ(run(send_once(path, c.limit)), c.expected);
    EXPECT_GE(Clock::now() - start, c.at_least);
    peer.stop();
  }
}

}  // namespace
}  // namespace openrpc
