// `kelo_orv --stop` and `--start` against a process manager that misbehaves
// at the HTTP level or cannot be reached at all. Each row runs both commands
// and states the whole outcome: what HTTP/1.1 allows (interim replies, a body
// delimited by closing, chunks, sizes up to the limit) is read as the reply it is; every
// other fault ends the command at its first call with that call's context
// message around the exact error, and status 1. Nothing hangs (the peer that
// never answers is the slow test beside this one).
#include "commands_support.hpp"
#include <kelo_testing/stale_socket.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelo_orv {
namespace {

using kelo_testing::exited;
using kelo_testing::FakePeer;
using kelo_testing::PeerOptions;
using kelo_testing::Script;
using test_support::CommandProcess;
using test_support::process_manager;
using test_support::result;

// One reply body that both first calls accept: action.set reads "ok",
// service.status reads "state", each ignores the other member.
const std::string first_reply_body =
    R"({"jsonrpc":"2.0","result":{"ok":true,"state":"exited"},"id":1})";

std::string whole_reply(std::string_view body) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: {}\r\n\r\n{}",
      body.size(), body);
}

std::string chunked_reply(std::string_view body) {
  std::string reply = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 7) {
    const auto piece = body.substr(at, 7);
    reply += fmt::format("{:x};ext=1\r\n{}\r\n", piece.size(), piece);
  }
  return reply + "0\r\nx-trailer: end\r\n\r\n";
}

// Larger than the 8 MiB that the HTTP layer would allow a body by default.
std::string large_body() {
  return R"({"jsonrpc":"2.0","result":{"ok":true,"state":"exited","name":")" +
         std::string(9u << 20, 'n') + R"("},"id":1})";
}

// A reply both first calls accept, nested `levels` deep in a member they ignore.
std::string deep_reply_body(std::size_t levels) {
  return R"({"jsonrpc":"2.0","result":{"ok":true,"state":"exited","deep":)" +
         std::string(levels, '[') + std::string(levels, ']') + R"(},"id":1})";
}

// Where the process manager's socket is, and what is there.
enum class Place {
  peer,           // the fake peer listens there
  too_long,       // a path longer than a Unix address holds
  regular_file,   // a file that is not a socket
  no_listener,    // a socket that was bound but is not listening
  not_permitted,  // a socket the program may not connect to
  other_user,     // the fake peer listens as another user (needs root)
};

struct Row {
  const char* what;
  Place place = Place::peer;
  Script on_accept{};
  Script first{};  // the answer to the first request of the command
  // Nothing: the reply is read and the command succeeds. Otherwise the
  // display of the first call's error, or of `other_error` where a race of
  // the two sides decides which the system reports.
  std::optional<std::string> error{};
  std::optional<std::string> other_error{};
};

class BadPeer : public CommandProcess {
 protected:
  // The socket path the program is sent to, prepared for the row.
  std::string prepare(Place place) {
    const std::string socket = manager_socket();
    switch (place) {
      case Place::peer:
      case Place::other_user:
        return socket;
      case Place::too_long:
        return (dir_.path() / std::string(120, 's')).string();
      case Place::regular_file:
        std::ofstream(socket) << "not a socket\n";
        return socket;
      case Place::no_listener:
        EXPECT_FALSE(kelo_testing::bind_stale_socket(socket));
        return socket;
      case Place::not_permitted:
        EXPECT_FALSE(kelo_testing::bind_stale_socket(socket));
        // Root may connect to any socket; the program then runs as nobody,
        // for whom the test's private directory is closed.
        if (::geteuid() != 0)
          ::chmod(socket.c_str(), 0);
        return socket;
    }
    return socket;
  }

  kelo_testing::RunResult run_as_row(Place place, const std::string& flag,
                                     const std::string& socket) {
    std::vector<std::string> env = {"HOME=" + (dir_.path() / "home").string(),
                                    "KELO_SOCKET_DIR=/run/s", "KELO_PROC_SOCKET=" + socket};
    if (place == Place::not_permitted && ::geteuid() == 0) {
      return test_support::run_as_nobody({flag}, env);
    }
    return run(flag, env);
  }
};

TEST_F(BadPeer, EachFaultGivesItsExactReportAndStatus) {
  const std::string reply = whole_reply(first_reply_body);
  const Row rows[] = {
      {"the reply head split byte by byte",
       Place::peer,
       {},
       Script{}.send_split(reply, 1, std::chrono::milliseconds(1))},
      {"a reply delimited by closing",
       Place::peer,
       {},
       Script{}.send("HTTP/1.1 200 OK\r\n\r\n" + first_reply_body).close()},
      {"a chunked body with extensions and a trailer",
       Place::peer,
       {},
       Script{}.send(chunked_reply(first_reply_body))},
      {"a body larger than the HTTP layer's default limit",
       Place::peer,
       {},
       Script{}.send(whole_reply(large_body()))},
      {"an HTTP/1.0 reply",
       Place::peer,
       {},
       Script{}
           .send(fmt::format("HTTP/1.0 200 OK\r\ncontent-length: {}\r\n\r\n{}",
                             first_reply_body.size(), first_reply_body))
           .close()},
      {"100 Continue before the real reply",
       Place::peer,
       {},
       Script{}.send("HTTP/1.1 100 Continue\r\n\r\n" + reply)},
      {"a reply nested 300 levels deep",
       Place::peer,
       {},
       Script{}.send(whole_reply(deep_reply_body(300)))},
      // As deep as the transport reads (openrpc::max_reply_depth, 1000, with
      // the reply and its result as two of the levels): freeing it recurses
      // through every level, which the worker's small stack must hold.
      {"a reply nested as deep as the transport reads",
       Place::peer,
       {},
       Script{}.send(whole_reply(deep_reply_body(998)))},
      // What the peer wrote reaches the one report line escaped, and its
      // data as the JSON text it sent.
      {"an RPC error with a line feed and terminal escapes",
       Place::peer,
       {},
       Script{}.send(whole_reply(
           R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"two\nlines \u001b[2J\u001b]0;x\u0007",)"
           R"("data":{"a":1.5,"c":[0.25],"n":123456789012345678901234567890,"e":1e400,)"
           "\"s\":\"\xc2\x9b\xc3\xa9\\u001b\"}},\"id\":1}")),
       "RPC error -32000: two\\nlines \\u001b[2J\\u001b]0;x\\u0007 (data: "
       R"({"a":1.5,"c":[0.25],"n":123456789012345678901234567890,"e":1e400,)"
       "\"s\":\"\\u009b\xc3\xa9\\u001b\"})"},
      {"an HTTP error whose body holds control characters",
       Place::peer,
       {},
       Script{}.send("HTTP/1.1 500 Internal Server Error\r\ncontent-length: 14\r\n\r\n"
                     "no\n\x1b[31mgood\r\n"),
       // The line break that ends the body is not shown; the one inside it is.
       "Transport error: HTTP 500 Internal Server Error from /rpc: no\\n\\u001b[31mgood"},
      {"headers over the HTTP layer's limit",
       Place::peer,
       {},
       Script{}.send("HTTP/1.1 200 OK\r\nx-big: " + std::string(9000, 'h') + "\r\n\r\n"),
       "Transport error: Request failed: header limit exceeded"},
      {"garbage instead of HTTP",
       Place::peer,
       {},
       Script{}.send("\x16\x03\x01 not http at all\r\n\r\n"),
       "Transport error: Request failed: bad version"},
      {"a reset in the middle of the body",
       Place::peer,
       {},
       Script{}.send("HTTP/1.1 200 OK\r\ncontent-length: 1000\r\n\r\n{\"jsonrpc\"").reset(),
       "Transport error: Failed to read response body: partial message"},
      // Which the system reports depends on whether the request was written
      // before the peer closed (a reset of the unread bytes) or after (a
      // broken pipe); both are that one fault.
      {"a peer that closes right after accepting",
       Place::peer,
       Script{}.close(),
       {},
       "Transport error: Request failed: Connection reset by peer (os error 104)",
       "Transport error: Request failed: Broken pipe (os error 32)"},
      // The reply body's limit holds memory near it against a peer that
      // never ends its body, however the body is delimited.
      {"a body delimited by closing that never ends",
       Place::peer,
       {},
       Script{}
           .send("HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n")
           .flood(std::string(1 << 16, ' ')),
       "Transport error: Failed to read response body: the reply body exceeds the limit of 16 "
       "MiB"},
      {"a chunked body that never ends",
       Place::peer,
       {},
       Script{}
           .send("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n")
           .flood("10000\r\n" + std::string(1 << 16, ' ') + "\r\n"),
       "Transport error: Failed to read response body: the reply body exceeds the limit of 16 "
       "MiB"},
      // Another user's manager refuses before it reads the request, and goes.
      {"a refusal before the request is read",
       Place::peer,
       Script::respond(403, "not yours").close(),
       {},
       "Transport error: HTTP 403 Forbidden from /rpc: not yours"},
      {"status 000",
       Place::peer,
       {},
       Script{}.send("HTTP/1.1 000 Zero\r\ncontent-length: 0\r\n\r\n"),
       "Transport error: Request failed: bad status"},
      {"a socket path longer than a Unix address allows",
       Place::too_long,
       {},
       {},
       "Connection error: Failed to connect to @SOCKET@: File name too long (os error 36)"},
      {"a path that is not a socket",
       Place::regular_file,
       {},
       {},
       "Connection error: Failed to connect to @SOCKET@: Connection refused (os error 111)"},
      {"a socket with no listener",
       Place::no_listener,
       {},
       {},
       "Connection error: Failed to connect to @SOCKET@: Connection refused (os error 111)"},
      {"permission denied",
       Place::not_permitted,
       {},
       {},
       "Connection error: Failed to connect to @SOCKET@: Permission denied (os error 13)"},
      // Anyone can be first to create the socket in a shared folder: its
      // answers are not believed and nothing is sent to it.
      {"another user's socket",
       Place::other_user,
       {},
       {},
       "Connection error: Failed to connect to @SOCKET@: it is served by uid 65534, neither this "
       "user (uid 0) nor root, so nothing is sent to it; set KELO_PROC_SOCKET to your own "
       "process manager's socket"},
  };
  struct Command {
    std::string flag;
    std::string first_call;  // the context message of the first call
    std::string success;
  };
  const Command commands[] = {
      {"--stop", "service_status failed for kelo_orv",
       "kelo_orv is already stopped\nkelo_orv stopped successfully\n"},
      {"--start", "action_set failed for kelo_orv",
       "kelo_orv started (pid: Some(42))\nkelo_orv started successfully\n"},
  };
  for (const Row& row : rows) {
    if (row.place == Place::other_user && ::geteuid() != 0)
      continue;
    for (const Command& command : commands) {
      SCOPED_TRACE(fmt::format("{}, {}", row.what, command.flag));
      std::filesystem::remove(manager_socket());
      const std::string socket = prepare(row.place);
      std::unique_ptr<FakePeer> peer;
      if (row.place == Place::peer) {
        auto first = std::make_shared<std::atomic<bool>>(true);
        auto rest = process_manager({result(R"({"state":"running","pid":42})")});
        peer = std::make_unique<FakePeer>(
            socket,
            [first, rest, script = row.first](const kelo_testing::HttpRequest& request) {
              return first->exchange(false) ? script : rest(request);
            },
            PeerOptions{.on_accept = row.on_accept});
      } else if (row.place == Place::other_user) {
        peer = std::make_unique<FakePeer>(socket, process_manager({}),
                                          PeerOptions{.listen_as = 65534});
      }
      const auto run = run_as_row(row.place, command.flag, socket);
      const auto report = [&](std::string detail) {
        if (const auto at = detail.find("@SOCKET@"); at != std::string::npos)
          detail.replace(at, 8, socket);
        return row.place == Place::peer
                   ? fmt::format("Error: {}: {}\n", command.first_call, detail)
                   : fmt::format("Error: failed to connect to default socket {}: {}\n", socket,
                                 detail);
      };
      const std::string err = row.error ? report(*row.error) : "";
      if (row.other_error && run.err == report(*row.other_error)) {
        SUCCEED();
      } else {
        EXPECT_EQ(run.err, err);
      }
      EXPECT_EQ(run.out, row.error ? "" : command.success);
      EXPECT_EQ(run.termination, exited(row.error ? 1 : 0));
      if (row.place == Place::other_user) {
        peer->stop();
        for (const auto& connection : peer->wait_for(peer->accepted()))
          EXPECT_EQ(connection.received, "");
      }
    }
  }
}

}  // namespace
}  // namespace kelo_orv
