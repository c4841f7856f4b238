/*
 * Tests the fake peer over real Unix sockets, with a raw client that knows nothing of HTTP. Each
 * test starts a peer on a socket in its own temporary directory, exchanges exact bytes with it,
 * and then checks the replies, the recorded requests or how a connection ended. Replies are
 * compared as whole strings, so header order and JSON member order matter too.
 */
#include <kelo_testing/fake_peer.hpp>
#include <kelo_testing/temp_dir.hpp>
#include <kelo_testing/wait_until.hpp>

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace kelo_testing {
namespace {

// A blocking client that sends `bytes`, shuts its write side and reads until
// the peer closes.
std::string exchange_raw(const std::string& path, const std::string& bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    // No reply looks like this, so a failed connect shows up plainly in the comparison.
    return "<connect failed>";
  }
  // The peer may already have closed, and MSG_NOSIGNAL turns that into an error instead of a
  // SIGPIPE that would end the test run. A short send shows in the reply or the records.
  [[maybe_unused]] const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[4096];
  // A read error ends the loop like end of file, so whatever came before it is still returned.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

std::string post(std::string_view body) {
  return "POST /rpc HTTP/1.1\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Must use the same extra header as json_rpc, since replies are compared byte for byte.
std::string json_reply(std::string_view body) {
  return Script::response(200, body, "content-type: application/json\r\n");
}

class FakePeerTest : public testing::Test {
 protected:
  // Declared first because the two paths below are initialised from it; being destroyed last, it
  // also outlives them.
  kelo_testing::TempDir temp_;
  std::string dir_ = temp_.path().string();
  std::string path_ = dir_ + "/rpc.sock";
};

TEST_F(FakePeerTest, AnswersJsonRpcByMethodAndEchoesTheId) {
  FakePeer peer(path_, json_rpc([](const RpcCall& call) {
                  if (call.method == "service.status") {
                    return RpcAnswer::result(boost::json::parse(R"({"state":"running"})"));
                  }
                  if (call.method == "service.stop") {
                    return RpcAnswer::error(-32000, "busy", boost::json::parse(R"({"x":1})"));
                  }
                  return RpcAnswer::error(-32601, "Method not found");
                }));
  struct Case {
    std::string request;
    std::string reply;
  };
  // The records are checked by index further down, so the first case must stay the one whose
  // request is inspected.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"a"},"id":7})",
       R"({"jsonrpc":"2.0","result":{"state":"running"},"id":7})"},
      {R"({"jsonrpc":"2.0","method":"service.stop","id":"s"})",
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"busy","data":{"x":1}},"id":"s"})"},
      {R"({"jsonrpc":"2.0","method":"nope","id":1})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1})"},
      {"not json",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})"},
  };
  // Each case uses a connection of its own, so there is one record per case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(exchange_raw(path_, post(c.request)), json_reply(c.reply));
  }
  const auto records = peer.wait_for(std::size(cases));
  ASSERT_EQ(records.size(), std::size(cases));
  ASSERT_TRUE(records[0].request);
  EXPECT_EQ(records[0].request->method, "POST");
  EXPECT_EQ(records[0].request->target, "/rpc");
  // Sent in lower case and asked for in mixed case, which covers the lookup that ignores case.
  EXPECT_EQ(records[0].request->header("Content-Type"), "application/json");
  EXPECT_EQ(records[0].request->body, cases[0].request);
  EXPECT_EQ(records[0].received, post(cases[0].request));
  // The client shut its write side after sending, and the record has to show it.
  EXPECT_TRUE(records[0].client_eof);
}

TEST_F(FakePeerTest, PlaysScriptsInTurnAndOnAccept) {
  // The first reply is 23 bytes, sent as seven pieces of 3 and one of 2, with seven pauses of 2
  // ms. The greeting on accept precedes whatever the handler's script sends.
  FakePeer peer(
      path_,
      in_turn({Script{}
                   .send_split("HTTP/1.1 200 OK\r\n\r\nslow", 3, std::chrono::milliseconds(2))
                   .close(),
               Script{}.close()}),
      PeerOptions{.on_accept = Script{}.send("hello "), .keep_records = true});
  EXPECT_EQ(exchange_raw(path_, post("{}")), "hello HTTP/1.1 200 OK\r\n\r\nslow");
  // The second script only closes, so the greeting is all that arrives. The third exchange gets
  // the same, because the last script is used again.
  EXPECT_EQ(exchange_raw(path_, post("{}")), "hello ");
  EXPECT_EQ(exchange_raw(path_, post("{}") + "and more"), "hello ");
  // The count covers all connections since the peer started, not just new ones.
  const auto records = peer.wait_for(3);
  ASSERT_EQ(records.size(), 3u);
  // Bytes past the request are recorded too.
  EXPECT_EQ(records[2].received, post("{}") + "and more");
  // A client that sends half a request and stops leaves no parsed request.
  EXPECT_EQ(exchange_raw(path_, "POST /rpc HTTP/1.1\r\ncontent-length: 9\r\n\r\nabc"), "hello ");
  const auto all = peer.wait_for(4);
  ASSERT_EQ(all.size(), 4u);
  // Nine body bytes were announced and three came, so parse_whole never had a whole request.
  EXPECT_FALSE(all[3].request);
  EXPECT_TRUE(all[3].client_eof);
}

TEST_F(FakePeerTest, StopEndsHangingConnections) {
  // The script neither replies nor closes, so the connection stays open until the peer is stopped.
  FakePeer peer(path_, in_turn({Script{}.hang()}));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const auto request = post("{}");
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  (void)wait_until([&] { return peer.accepted() != 0; });
  // Stopping before the accept would not exercise a live connection, so the test waits for it
  // first.
  ASSERT_EQ(peer.accepted(), 1u);
  peer.stop();  // returns although the script still hangs
  // Ended either way: at end of file once the peer had read the request, or
  // reset when it closed with the request still unread (a busy machine).
  char byte;
  const auto got = ::read(fd, &byte, 1);
  // Saved at once, because later calls may change errno.
  const int error = errno;
  EXPECT_TRUE(got == 0 || (got < 0 && error == ECONNRESET)) << got << " " << error;
  ::close(fd);
  // Stopping must also remove the socket file.
  EXPECT_FALSE(std::filesystem::exists(path_));
}

}  // namespace
}  // namespace kelo_testing
