/*
 * Drives the client side of the transport against a scripted peer on a Unix socket and compares
 * what comes back, what the peer received and what was written to stderr. A test first puts a
 * FakePeer on the fixture's path, then hands a coroutine to run, which gives it an io_context of
 * its own, and outcome turns the result into one string that tables of cases can compare. Calls go
 * either through OpenRpcTransport, whose connect opens a probe connection before any request, or
 * straight to detail::exchange, which opens one connection. The peer's records are read after run
 * has returned.
 */
#include "client_connection.hpp"
#include "exchange.hpp"
#include "http_client_error.hpp"
#include <kelo_testing/captured_stderr.hpp>
#include <kelo_testing/fake_peer.hpp>
#include <kelo_testing/stale_socket.hpp>
#include <kelo_testing/temp_dir.hpp>
#include <openrpc/error_text.hpp>
#include <openrpc/printable.hpp>
#include <openrpc/transport.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace openrpc {
namespace {

using kelo_testing::CapturedStderr;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kelo_testing::FakePeer;
using kelo_testing::HttpRequest;
using kelo_testing::PeerOptions;
using kelo_testing::Script;

// An upper bound for one run, not a time to be waited: run_for returns as soon as the context has
// no work left, so only a stuck exchange costs the whole 20 seconds.
constexpr auto deadline = 20s;
constexpr std::string_view request_body =
    R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"kelo_orv"},"id":1})";

// The exact bytes expected for a call to /rpc, including the order and lower case of the headers,
// so a change in how requests are written shows up here. The length is counted in bytes of the
// body.
std::string wire(std::string_view body) {
  return fmt::format(
      "POST /rpc HTTP/1.1\r\ncontent-type: application/json\r\nhost: localhost\r\n"
      "content-length: {}\r\n\r\n{}",
      body.size(), body);
}

// Runs `task` to completion on `threads` threads, within the deadline; the
// detached drivers it starts run to their end too, since run_for returns only
// when no work is left.
template <class T>
std::optional<T> run(asio::awaitable<T> task, int threads = 1) {
  asio::io_context context(threads);
  // Stays empty both when the task throws and when it is still unfinished at the deadline; outcome
  // shows the two alike.
  std::optional<T> out;
  asio::co_spawn(context, std::move(task), [&out](std::exception_ptr e, T value) {
    if (!e)
      out.emplace(std::move(value));
  });
  std::vector<std::thread> pool;
  // Counts from 1 because the calling thread runs the context too: with threads = 4, three are
  // started here and the fourth is the caller.
  for (int i = 1; i < threads; ++i)
    pool.emplace_back([&context] { context.run_for(deadline); });
  context.run_for(deadline);
  // The threads must be joined before the return: they use the context by reference, and the
  // completion handler may have filled `out` on one of them.
  for (auto& thread : pool)
    thread.join();
  return out;
}

// Either the text that came back or the display of the error.
std::string outcome(const std::optional<RpcResult<std::string>>& result) {
  if (!result)
    return "<did not finish>";
  if (*result)
    return "ok: " + **result;
  return fmt::format("{}", result->error());
}

// The strings are taken by value because an awaitable does not start until it is spawned or
// awaited; a reference to a caller's temporary would dangle by then.
asio::awaitable<RpcResult<std::string>> connect_and_send(std::string path, std::string request) {
  auto transport = co_await OpenRpcTransport::connect(std::move(path));
  if (!transport)
    co_return transport.error();
  co_return co_await transport->send(std::move(request));
}

// The display of connect's error, or "connected".
asio::awaitable<std::string> connect_only(std::string path) {
  auto transport = co_await OpenRpcTransport::connect(std::move(path));
  co_return transport ? "connected" : fmt::format("{}", transport.error());
}

// Skips OpenRpcTransport::connect and so its probe, which leaves the peer with a single connection
// to record and lets a test choose an endpoint other than /rpc. The path and endpoint live in this
// coroutine's frame until the exchange has ended.
asio::awaitable<RpcResult<std::string>> bare_exchange(std::string path, std::string endpoint,
                                                      std::string request) {
  co_return co_await detail::exchange(path, endpoint, std::move(request));
}

// The members are initialised in the order they are declared, so temp_ must stay before dir_, and
// dir_ before path_. A peer made in a test body is destroyed before these members, hence while its
// folder still exists.
class TransportTest : public testing::Test {
 protected:
  kelo_testing::TempDir temp_;
  std::string dir_ = temp_.path().string();
  std::string path_ = dir_ + "/rpc.sock";
  CapturedStderr stderr_;
};

TEST_F(TransportTest, CarriesOneRequestByteForByteAfterAProbe) {
  FakePeer peer(path_, kelo_testing::always(200, R"({"jsonrpc":"2.0","result":{},"id":1})"));
  EXPECT_EQ(outcome(run(connect_and_send(path_, std::string(request_body)))),
            R"(ok: {"jsonrpc":"2.0","result":{},"id":1})");

  const auto records = peer.wait_for(2);
  ASSERT_EQ(records.size(), 2u);
  // The probe: opened and closed without a byte.
  EXPECT_EQ(records[0].received, "");
  // A connection on which no whole request came has an empty `request`, which is how the tests
  // tell a probe from a call.
  EXPECT_FALSE(records[0].request);
  EXPECT_TRUE(records[0].client_eof);
  // The exchange: exactly the request, then the client's end of file.
  EXPECT_EQ(records[1].received, wire(request_body));
  EXPECT_TRUE(records[1].client_eof);
  EXPECT_EQ(stderr_.text(), "");
}

TEST_F(TransportTest, SuccessIsAnyStatusFrom200To299AndTheBodyMustBeUtf8) {
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // The rows 299 and 300 sit on either side of the success border. The same byte \xff is judged by
  // status: under 500 it is replaced by U+FFFD (EF BF BD) and the body is still shown, under 200
  // it fails the reply. The index counts the valid bytes before the fault: four in "bad ", two in
  // "ok", where E2 80 is the start of a three-byte character that never ends.
  const Case cases[] = {
      {200, "ok", "ok: ok"},
      {299, "fine", "ok: fine"},
      {204, "", "ok: "},
      {300, "moved", "Transport error: HTTP 300 Multiple Choices from /rpc: moved"},
      {404, "not found", "Transport error: HTTP 404 Not Found from /rpc: not found"},
      {500, "bad \xff body",
       "Transport error: HTTP 500 Internal Server Error from /rpc: bad \xEF\xBF\xBD body"},
      {599, "", "Transport error: HTTP 599 <unknown status code> from /rpc: "},
      {101, "", "Transport error: HTTP 101 Switching Protocols from /rpc: "},
      {200, "bad \xff body",
       "Deserialization error: Response is not valid UTF-8: invalid utf-8 sequence of 1 bytes from "
       "index 4"},
      {200, "ok\xE2\x80",
       "Deserialization error: Response is not valid UTF-8: incomplete utf-8 byte sequence from "
       "index 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case gets a peer of its own on the same path; the one before it is destroyed at the end
    // of its pass, before this one is made.
    FakePeer peer(path_, kelo_testing::always(c.status, c.body));
    const auto reply = run(connect_and_send(path_, "{}"));
    EXPECT_EQ(outcome(reply), c.expected);
    // The status is the code of a failure status; a body that is not UTF-8 has its own.
    if (reply && !*reply) {
      // A reply can fail under a success status only by its encoding in this table, so the status
      // alone decides which code is expected.
      const bool success = c.status >= 200 && c.status <= 299;
      EXPECT_EQ(reply->error().code(), success
                                           ? boost::system::error_code(ClientError::reply_not_utf8)
                                           : make_http_error_code(static_cast<unsigned>(c.status)));
    }
  }
  EXPECT_EQ(stderr_.text(), "");
}

// A failure status shows its body as one line of bounded length: the line
// break that ends a plain-text body is dropped, the start of a long body is
// shown and the rest counted, and a cut never splits a character.
TEST_F(TransportTest, AFailureStatusShowsTheStartOfItsBodyOnOneLine) {
  const std::string head = "Transport error: HTTP 403 Forbidden from /rpc: ";
  // 904 bytes more than are shown, which is the number the cut has to report.
  const std::string many(max_shown_peer_text + 904, 'a');
  const std::string all_shown(max_shown_peer_text, 'a');
  std::string escapes;
  for (std::size_t i = 0; i < max_shown_peer_text; ++i)
    escapes += "\\u0001";
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string expected;
  };
  // Only one final LF or CRLF is dropped: "line\n\n" keeps its first break, escaped, and a lone CR
  // does not count as a break. Dropping comes before counting, so `many` plus a break still
  // reports 904 and not 905. In the row with a cut inside a character, the two bytes of \xc3\xa9
  // straddle the limit; the cut moves back to limit - 1 and both bytes are counted as left out.
  const Case cases[] = {
      {"LF", 403, "this manager is not yours\n", head + "this manager is not yours"},
      {"CRLF", 403, "x\r\n", head + "x"},
      {"a break inside stays", 403, "a\nb\n", head + "a\\nb"},
      {"one break only", 403, "line\n\n", head + "line\\n"},
      {"a break alone", 403, "\n", head},
      {"a lone CR", 403, "ok\r", head + "ok\\r"},
      {"a success body is the reply", 200, "ok\n", "ok: ok\n"},
      {"exactly the limit", 403, all_shown, head + all_shown},
      {"over the limit", 403, many, head + all_shown + "\xe2\x80\xa6 (904 more bytes)"},
      {"the break dropped before the cut", 403, many + "\n",
       head + all_shown + "\xe2\x80\xa6 (904 more bytes)"},
      {"a cut inside a character", 403, std::string(max_shown_peer_text - 1, 'a') + "\xc3\xa9",
       head + std::string(max_shown_peer_text - 1, 'a') + "\xe2\x80\xa6 (2 more bytes)"},
      {"escapes count the peer's bytes", 403, std::string(1 << 20, '\x01'),
       head + escapes + "\xe2\x80\xa6 (" + std::to_string((1 << 20) - max_shown_peer_text) +
           " more bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePeer peer(path_, kelo_testing::always(c.status, c.body));
    EXPECT_EQ(outcome(run(connect_and_send(path_, "{}"))), c.expected);
  }
}

TEST_F(TransportTest, ReadsRepliesHoweverTheyArrive) {
  const std::string ok = Script::response(200, "hello world");
  struct Case {
    std::string name;
    Script script;
  };
  // All rows carry the same 11 bytes, so they share one expected outcome. The second row cuts at
  // size - 11, exactly between head and body; the chunked one is 5 + 6 bytes; interim 1xx answers
  // have to be skipped, with or without headers of their own. Without a length or chunks, the
  // peer's close is what ends the body, so there it is no error.
  const Case cases[] = {
      {"one byte at a time", Script{}.send_split(ok, 1, 1ms)},
      {"head, then a pause, then the body",
       Script{}.send(ok.substr(0, ok.size() - 11)).pause(100ms).send("hello world")},
      {"after 100 Continue", Script{}.send("HTTP/1.1 100 Continue\r\n\r\n" + ok)},
      {"after 103 with a header, sent apart",
       Script{}.send("HTTP/1.1 103 Early Hints\r\nlink: </a>\r\n\r\n").pause(20ms).send(ok)},
      {"chunked", Script{}.send("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"
                                "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")},
      {"delimited by the peer closing",
       Script{}.send("HTTP/1.1 200 OK\r\n\r\nhello").pause(20ms).send(" world").close()},
      {"and the peer closing at once", Script::respond(200, "hello world").close()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer(path_, kelo_testing::in_turn({c.script}));
    EXPECT_EQ(outcome(run(bare_exchange(path_, "/rpc", "{}"))), "ok: hello world");
  }
  EXPECT_EQ(stderr_.text(), "");
}

TEST_F(TransportTest, EveryFailureNamesItsStep) {
  // Announces 14 bytes, the length of "the whole body". Followed by "abc" it makes a broken body,
  // and the failure to read it is reported instead of the 500; followed by the full text in pieces
  // of 5, 5 and 4 bytes it yields the status error.
  const std::string head_500 = "HTTP/1.1 500 Internal Server Error\r\ncontent-length: 14\r\n\r\n";
  struct Case {
    std::string name;
    Script on_accept;
    Script reply;
    std::string expected;  // the whole display, or its start when it ends in "..."
  };
  const Case cases[] = {
      {"closed without an answer",
       {},
       Script{}.close(),
       "Transport error: Request failed: end of stream"},
      {"closed at once", Script{}.close(), {}, "Transport error: Request failed: ..."},
      {"reset", Script{}.reset(), {}, "Transport error: Request failed: ..."},
      {"not HTTP",
       {},
       Script{}.send("nonsense\r\n\r\n").close(),
       "Transport error: Request failed: ..."},
      {"body shorter than announced",
       {},
       Script{}.send("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc").close(),
       "Transport error: Failed to read response body: partial message"},
      // The status is looked at only once the body is whole.
      {"failure status with a short body",
       {},
       Script{}.send(head_500 + "abc").close(),
       "Transport error: Failed to read response body: partial message"},
      {"failure status with a slow body",
       {},
       Script{}.send(head_500).send_split("the whole body", 5, 30ms),
       "Transport error: HTTP 500 Internal Server Error from /rpc: the whole body"},
      {"broken chunk",
       {},
       Script{}.send("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n").close(),
       "Transport error: Failed to read response body: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer(path_, kelo_testing::in_turn({c.reply}), PeerOptions{.on_accept = c.on_accept});
    const auto got = outcome(run(bare_exchange(path_, "/rpc", "{}")));
    // Takes the three dots off and compares only the start, for the rows where just the failing
    // step is fixed and not the words after it. The received text is printed on failure, since
    // EXPECT_TRUE alone would not show it.
    if (c.expected.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - 3))) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
  EXPECT_EQ(stderr_.text(), "");
}

TEST_F(TransportTest, ConnectFailuresCarryTheSystemText) {
  // A socket file with nobody listening behind it.
  const auto refusing = dir_ + "/refusing.sock";
  // Gives back something that tests true on failure, so ASSERT_FALSE here means that the stale
  // socket was made.
  ASSERT_FALSE(kelo_testing::bind_stale_socket(refusing));
  // A Linux socket address holds 108 bytes of path, so 120 characters after the folder cannot fit,
  // however short the folder's name is.
  const auto too_long = dir_ + "/" + std::string(120, 'x');
  using boost::system::errc::errc_t;
  struct Case {
    std::string path;
    std::string system_text;
    errc_t code;
  };
  // The numbers in the texts are Linux errno values: 2 is ENOENT, 111 is ECONNREFUSED and 36 is
  // ENAMETOOLONG.
  const Case cases[] = {
      {path_, "No such file or directory (os error 2)", errc_t::no_such_file_or_directory},
      {refusing, "Connection refused (os error 111)", errc_t::connection_refused},
      {too_long, "File name too long (os error 36)", errc_t::filename_too_long},
  };
  for (const auto& c : cases) {
    const auto expected =
        fmt::format("Connection error: Failed to connect to {}: {}", c.path, c.system_text);
    // The probe and a call's own connection must fail with the same words, so a user sees one
    // message whichever of them meets the problem.
    EXPECT_EQ(run(connect_only(c.path)), expected);
    const auto failed = run(bare_exchange(c.path, "/rpc", "{}"));
    EXPECT_EQ(outcome(failed), expected);
    ASSERT_TRUE(failed && !*failed);
    EXPECT_EQ(failed->error().code(), c.code);
    // One code compares equal both to its system error and to CallError::connect, so callers can
    // ask for the general kind without losing the exact cause. Both comparisons have to keep
    // holding.
    EXPECT_EQ(failed->error().code(), CallError::connect);
  }
}

// A socket served by another user (anyone may create one first in a shared
// folder such as /tmp): the probe and every call's connection are refused
// before a byte is sent, with both uids named and the way out.
TEST_F(TransportTest, APeerOfAnotherUserIsRefusedBeforeAnyByte) {
  // Only root can take on another uid to listen, so without it the test is skipped and not failed.
  // It also fixes the "uid 0" in the expected text.
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root, to listen as another user";
  constexpr unsigned nobody = 65534;
  FakePeer peer(path_, kelo_testing::always(200, R"({"jsonrpc":"2.0","result":{},"id":1})"),
                PeerOptions{.listen_as = nobody});
  const auto expected = fmt::format(
      "Connection error: Failed to connect to {}: it is served by uid 65534, neither this user "
      "(uid 0) nor root, so nothing is sent to it; set KELO_PROC_SOCKET to your own process "
      "manager's socket",
      path_);
  EXPECT_EQ(run(connect_only(path_)), expected);
  const auto refused = run(bare_exchange(path_, "/rpc", "{}"));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(fmt::format("{}", refused->error()), expected);
  EXPECT_EQ(refused->error().code(), ClientError::untrusted_peer);
  EXPECT_EQ(refused->error().code(), CallError::connect);
  // Two connections are expected, one from connect and one from the exchange. Both reach the peer,
  // as accepted() confirms below, so the refusal comes after connecting and before writing.
  for (const auto& connection : peer.wait_for(2))
    EXPECT_EQ(connection.received, "");
  EXPECT_EQ(peer.accepted(), 2u);
}

TEST_F(TransportTest, ARequestThatCannotBeBuiltIsNeverSent) {
  // In turn: no leading slash, a space that would split the request line, a line break that would
  // smuggle in a header, and nothing at all.
  for (const std::string target : {"rpc", "/r pc", "/rpc\r\nx: y", ""}) {
    SCOPED_TRACE(target);
    FakePeer peer(path_, kelo_testing::always(200, "{}"));
    // The target is judged once the connection is open, which is why the peer still has one record
    // to show and why this is a transport error and not a connection error.
    EXPECT_EQ(
        outcome(run(bare_exchange(path_, target, "{}"))),
        "Transport error: Failed to build request: request target is not an origin-form path");
    // The driver closed the connection without a byte once the handle went.
    const auto records = peer.wait_for(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].received, "");
    EXPECT_TRUE(records[0].client_eof);
  }
  EXPECT_EQ(stderr_.text(), "");
}

TEST_F(TransportTest, HandshakeNeedsAnOpenStream) {
  asio::io_context context;
  // The socket is constructed but never opened, so it has no descriptor and the failure is EBADF,
  // errno 9. The context is never run: handshake returns its error directly, as a value.
  const auto parts = detail::handshake(detail::UnixSocket(context));
  ASSERT_FALSE(parts);
  EXPECT_EQ(openrpc::error_text(parts.error()), "Bad file descriptor (os error 9)");
}

TEST_F(TransportTest, AReplyBodyOfManyFramesIsReadWhole) {
  std::string big(9 << 20, 'a');
  // Marks the start of each 4096-byte block so that swapped or lost blocks change the text. Since
  // 4096 % 20 is 16, the marks run b, r, n, j, f and then repeat, and neighbouring blocks always
  // differ.
  for (std::size_t i = 0; i < big.size(); i += 4096)
    big[i] = static_cast<char>('b' + i % 20);
  FakePeer peer(path_, kelo_testing::always(200, big));
  const auto result = run(bare_exchange(path_, "/rpc", "{}"));
  ASSERT_TRUE(result && *result) << outcome(result);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 9 MiB; the other
  // tests with large bodies do the same.
  EXPECT_TRUE(**result == big);
}

// A peer past the body limit, one that answers before it reads the request
// and goes, and odd status lines: each fails, or is read, as the exchange's
// own step says.
TEST_F(TransportTest, HostileAndEarlyRepliesEndAsTheirStepSays) {
  const std::string over_limit =
      "Transport error: Failed to read response body: the reply body exceeds the limit of 16 MiB";
  // Chunk sizes are written in hexadecimal: 4000 announces the 0x4000 = 16384 bytes that follow.
  const std::string chunk = fmt::format("4000\r\n{}\r\n", std::string(0x4000, 'c'));
  const std::string big_request(8 << 20, 'r');
  struct Case {
    std::string name;
    Script on_accept;
    Script reply;
    std::string request;
    std::string expected;
  };
  // The announced length is 16 MiB + 1 and no body follows it, so that row passes only if the
  // length itself is refused; waiting for data would run into the deadline. In the 403 and 413
  // rows the peer answers on accept and closes, with a request of 8 MiB in the second, so the
  // reply has to be reported even though the request may not have gone out whole. Status codes
  // below 100 are refused although they have three digits.
  const Case cases[] = {
      {"200, delimited by closing, for ever",
       {},
       Script{}
           .send("HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n")
           .flood(std::string(1 << 16, 'x')),
       "{}",
       over_limit},
      {"200, chunked, for ever",
       {},
       Script{}.send("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n").flood(chunk),
       "{}",
       over_limit},
      {"a length over the limit, announced",
       {},
       Script{}.send("HTTP/1.1 200 OK\r\ncontent-length: 16777217\r\n\r\n").hang(),
       "{}",
       over_limit},
      {"one byte over the limit, delimited by closing",
       {},
       Script{}.send("HTTP/1.1 200 OK\r\n\r\n" + std::string((16 << 20) + 1, 'x')).close(),
       "{}",
       over_limit},
      {"403 before the request is read",
       Script::respond(403, "not yours").close(),
       {},
       "{}",
       "Transport error: HTTP 403 Forbidden from /rpc: not yours"},
      {"413 to a request too large to be taken in",
       Script::respond(413, "too large").close(),
       {},
       big_request,
       "Transport error: HTTP 413 Content Too Large from /rpc: too large"},
      {"status 000",
       {},
       Script{}.send("HTTP/1.1 000 Zero\r\ncontent-length: 0\r\n\r\n"),
       "{}",
       "Transport error: Request failed: bad status"},
      {"status 099",
       {},
       Script::respond(99, ""),
       "{}",
       "Transport error: Request failed: bad status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer(path_, kelo_testing::in_turn({c.reply}), PeerOptions{.on_accept = c.on_accept});
    EXPECT_EQ(outcome(run(bare_exchange(path_, "/rpc", c.request))), c.expected);
  }
  EXPECT_EQ(stderr_.text(), "");
}

TEST_F(TransportTest, ABodyOfExactlyTheLimitIsRead) {
  const std::string body(max_reply_body_size, 'a');
  // Tries the limit with both ways of ending a body, by Script::respond and by the peer's close.
  // Together with the rows one byte over the limit above, this pins the check as "greater than",
  // not "at least".
  for (const auto& script :
       {Script::respond(200, body), Script{}.send("HTTP/1.1 200 OK\r\n\r\n" + body).close()}) {
    FakePeer peer(path_, kelo_testing::in_turn({script}));
    const auto result = run(bare_exchange(path_, "/rpc", "{}"));
    ASSERT_TRUE(result && *result) << outcome(result);
    EXPECT_TRUE(**result == body);
  }
}

// However its frames fall, a body of unknown length is never held in a
// block larger than the limit: the last doubling of a first frame's odd
// capacity would hold the body in one of nearly twice the limit.
TEST(AppendFrame, ABodyOfUnknownLengthStaysWithinTheLimit) {
  // Plain doubling from 16 KiB lands exactly on 16 MiB. From 16346 it reaches 16738304 after ten
  // steps, just short of the limit, and the next step would be 33476608. From 8 MiB + 1 a single
  // doubling already overshoots, by two bytes.
  for (const std::size_t first :
       {std::size_t{16 << 10}, std::size_t{16346}, std::size_t{1}, std::size_t{(8 << 20) + 1}}) {
    SCOPED_TRACE(first);
    std::string body;
    detail::append_frame(body, std::string(first, 'a'), std::nullopt);
    while (body.size() < max_reply_body_size) {
      // The last frame is shortened so that the body ends exactly on the limit, whatever odd size
      // it began with.
      const auto frame = std::min<std::size_t>(16 << 10, max_reply_body_size - body.size());
      detail::append_frame(body, std::string(frame, 'b'), std::nullopt);
      ASSERT_LE(body.capacity(), max_reply_body_size) << body.size();
    }
    EXPECT_EQ(body.size(), max_reply_body_size);
    // The first frame is all 'a' and the later ones all 'b', so the first other character must
    // stand at index `first`; anything else means that growing the block lost or moved bytes.
    EXPECT_EQ(body.find_first_not_of('a'), first);
  }
}

TEST_F(TransportTest, RequestLargerThanTheSocketBufferGoesOutWhole) {
  std::string big(8 << 20, 'r');
  for (std::size_t i = 0; i < big.size(); i += 1000)
    big[i] = static_cast<char>('0' + i % 10);
  // Answers with the size of the body as the peer parsed it: 8 << 20 is the 8388608 expected
  // below.
  FakePeer peer(path_, [](const HttpRequest& request) {
    return Script::respond(200, std::to_string(request.body.size()));
  });
  EXPECT_EQ(outcome(run(bare_exchange(path_, "/rpc", big))), "ok: 8388608");
  const auto records = peer.wait_for(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].received == wire(big));
}

TEST_F(TransportTest, DriverReportsBytesAfterTheResponseOnOneLine) {
  FakePeer peer(path_,
                kelo_testing::in_turn({Script{}.send(Script::response(200, "ok") + "EXTRA")}));
  EXPECT_EQ(outcome(run(bare_exchange(path_, "/rpc", "{}"))), "ok: ok");
  // The extra bytes do not spoil the reply, which was already complete; they are reported apart
  // from it. The text can be checked here because run waits for the driver as well as for the
  // call.
  EXPECT_EQ(stderr_.text(),
            "OpenRPC transport: connection error: unexpected bytes from the peer after the "
            "response\n");
}

TEST_F(TransportTest, DriverIsDroppedSilentlyWhenTheRuntimeStopsFirst) {
  FakePeer peer(path_, kelo_testing::in_turn({Script{}.hang()}));
  {
    // The inner scope destroys the context while the exchange is still waiting for its reply,
    // which destroys the suspended coroutines with it. stderr is looked at only afterwards, so a
    // message written during that teardown would be seen.
    asio::io_context context;
    asio::co_spawn(context, bare_exchange(path_, "/rpc", "{}"), asio::detached);
    context.run_for(200ms);
    EXPECT_EQ(peer.accepted(), 1u);
  }
  peer.stop();
  EXPECT_EQ(stderr_.text(), "");
}

TEST_F(TransportTest, AbandonedSendLetsTheDriverCloseTheConnection) {
  // The peer reads the request and never answers; it waits for the client.
  FakePeer peer(path_, kelo_testing::in_turn({Script{}}));
  // The closure is kept in a named variable because a coroutine lambda reads its captures from the
  // closure object, which has to outlive the coroutine. A temporary would leave `this` dangling.
  auto abandon = [this]() -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    auto transport = co_await OpenRpcTransport::connect(path_);
    if (!transport)
      co_return -1;
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    // The first to finish cancels the other, so the silent peer makes the timer win and the send
    // is cancelled midway. Index 1 is the timer, 0 would mean that an answer came, and -1 is
    // returned when connect failed.
    const auto winner =
        co_await (transport->send("{}") || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return static_cast<int>(winner.index());
  };
  EXPECT_EQ(run(abandon(), 2), 1);
  const auto records = peer.wait_for(2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[1].request);
  EXPECT_TRUE(records[1].client_eof);
  EXPECT_EQ(stderr_.text(), "");
}

TEST_F(TransportTest, ConcurrentSendsEachHaveTheirOwnConnection) {
  constexpr int calls = 64;
  FakePeer peer(path_, [](const HttpRequest& request) {
    // Uneven delays, so that replies complete out of order.
    return Script{}
        .pause(std::chrono::milliseconds(request.body.size() % 7))
        .send(Script::response(200, "reply to " + request.body));
  });
  auto all = [this]() -> asio::awaitable<std::vector<std::string>> {
    auto transport = co_await OpenRpcTransport::connect(path_);
    if (!transport)
      co_return std::vector<std::string>{fmt::format("{}", transport.error())};
    std::vector<std::optional<RpcResult<std::string>>> results(calls);
    auto executor = co_await asio::this_coro::executor;
    // Set to the end of time, so the wait on it ends by being cancelled and not by expiring.
    asio::steady_timer done(executor, asio::steady_timer::time_point::max());
    int pending = calls;
    std::mutex mutex;
    for (int i = 0; i < calls; ++i) {
      // The handler takes `i` by copy, since the loop goes on changing it, and the rest by
      // reference into this coroutine's frame. The width i % 13 + 1 varies the length of the
      // requests, yet the number in each stays distinct.
      asio::co_spawn(executor, transport->send(fmt::format("request {:0{}}", i, i % 13 + 1)),
                     [&, i](std::exception_ptr, RpcResult<std::string> result) {
                       // The handlers may run on any of the four threads and no strand orders
                       // them, so the count is changed under the mutex.
                       std::lock_guard lock(mutex);
                       results[static_cast<std::size_t>(i)].emplace(std::move(result));
                       if (--pending == 0)
                         done.cancel();
                     });
    }
    // With as_tuple the cancellation arrives as a value; with use_awaitable alone it would be
    // thrown and the results lost.
    co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
    std::vector<std::string> texts;
    // The last handler cancels the timer while it holds the mutex, so taking it here waits until
    // that handler has let go of the shared state.
    std::lock_guard lock(mutex);
    for (const auto& result : results)
      texts.push_back(outcome(result));
    co_return texts;
  };
  const auto texts = run(all(), 4);
  ASSERT_TRUE(texts);
  // A failed connect returns a single text, which stops the test here before the loop below
  // indexes past it.
  ASSERT_EQ(texts->size(), std::size_t{calls});
  for (int i = 0; i < calls; ++i) {
    EXPECT_EQ((*texts)[static_cast<std::size_t>(i)],
              fmt::format("ok: reply to request {:0{}}", i, i % 13 + 1));
  }
  // One probe, then one connection per call carrying exactly its request.
  auto records = peer.wait_for(calls + 1);
  ASSERT_EQ(records.size(), std::size_t{calls + 1});
  std::vector<std::string> seen;
  for (const auto& record : records) {
    // The place of the probe among the records is not assumed; it is recognised by having no
    // request.
    if (!record.request) {
      EXPECT_EQ(record.received, "");
      continue;
    }
    EXPECT_EQ(record.received, wire(record.request->body));
    seen.push_back(record.request->body);
  }
  // Connections may be recorded in any order. Sorting brings equal bodies together, so
  // adjacent_find would reveal a request sent twice, and the count below one that never arrived.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen.size(), std::size_t{calls});
  EXPECT_EQ(stderr_.text(), "");
}

}  // namespace
}  // namespace openrpc
