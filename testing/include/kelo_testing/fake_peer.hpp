// A scriptable HTTP/1.1 peer on a Unix-domain socket, for tests of the
// transport and of the program against a stand-in process manager. Plain
// POSIX sockets and threads: it sees exactly the bytes a client sends, records
// them per connection, and answers, or misbehaves, as each test asks.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelo_testing {

// A request as the peer parsed it: just enough HTTP to know where it ends.
struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
  std::string body;

  // The first header of that name, compared case-insensitively.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// What the peer does on one connection, step by step. When the steps run out
// without closing, the peer keeps reading until the client's end of file (or
// until it is stopped) and then closes.
class Script {
 public:
  struct Send {
    std::string bytes;
  };
  struct Pause {
    std::chrono::milliseconds duration;
  };
  struct Close {};  // close now, without waiting for the client
  struct Reset {};  // SO_LINGER 0, then close with the client's bytes unread
  struct Hang {};   // do nothing more until the peer is stopped
  struct Flood {    // `piece` again and again until the client goes or the peer stops
    std::string piece;
  };
  using Step = std::variant<Send, Pause, Close, Reset, Hang, Flood>;

  // A whole response: status line with the registered reason (or "Unknown"),
  // content-length, any `extra_head` lines (each ending in "\r\n"), the body.
  [[nodiscard]] static Script respond(int status, std::string_view body,
                                      std::string_view extra_head = {});
  // The same text as respond(), for tests that build on it.
  [[nodiscard]] static std::string response(int status, std::string_view body,
                                            std::string_view extra_head = {});

  Script& send(std::string bytes);
  // `bytes` in pieces of `piece` bytes with a pause after each but the last.
  Script& send_split(std::string_view bytes, std::size_t piece, std::chrono::milliseconds pause);
  Script& pause(std::chrono::milliseconds duration);
  Script& close();
  // A Unix socket reports a reset to the client only while the peer holds
  // unread bytes, so this waits (up to a second) for the client to send some
  // first; use it on accept, before the request is read.
  Script& reset();
  Script& hang();
  Script& flood(std::string piece);

  std::vector<Step> steps;
};

// Decides the script for a request that arrived whole.
using Handler = std::function<Script(const HttpRequest&)>;

// Everything the peer saw on one connection.
struct ConnectionRecord {
  std::string received;                // every byte the client sent, in order
  std::optional<HttpRequest> request;  // set when a request arrived whole
  // End of file from the client before the peer closed: the client shut down
  // its write side (or closed; on a Unix socket the two look alike).
  bool client_eof = false;
};

struct PeerOptions {
  // Runs on every connection as soon as it is accepted, before the request is
  // read: greetings, early closes, resets.
  Script on_accept{};
  // Off for long runs (benchmarks), where nobody reads the records.
  bool keep_records = true;
  // The user whose credentials the socket's clients see (SO_PEERCRED names
  // whoever called listen): another user's process manager, as a client
  // meets one. Needs root; the peer still runs in this process.
  std::optional<unsigned> listen_as{};
};

class FakePeer {
 public:
  // Listens on `socket_path` (a stale file there is removed) until stopped or
  // destroyed. Throws std::system_error if it cannot listen: this is test
  // set-up, where an exception is the clearest failure.
  FakePeer(std::string socket_path, Handler handler, PeerOptions options = {});
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  [[nodiscard]] const std::string& socket_path() const;

  // Stops listening, ends every connection (also hanging ones) and waits for
  // them; removes the socket file. Idempotent.
  void stop();

  // The records of the connections that have ended, in the order they were
  // accepted, once at least `count` have ended or `timeout` has passed.
  [[nodiscard]] std::vector<ConnectionRecord> wait_for(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Connections accepted so far.
  [[nodiscard]] std::size_t accepted() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Handlers for common cases.

// The same response to every request.
[[nodiscard]] Handler always(int status, std::string body);
// The n-th request gets the n-th script; later ones get the last.
[[nodiscard]] Handler in_turn(std::vector<Script> scripts);

// A JSON-RPC request as the JSON-RPC handler hands it on.
struct RpcCall {
  std::string method;
  boost::json::value params;
  boost::json::value id;
};

// What a JSON-RPC method answers: a result, an error object, or a script of
// its own (for misbehaviour at the HTTP level).
struct RpcAnswer {
  struct Error {
    std::int64_t code = 0;
    std::string message;
    std::optional<boost::json::value> data;
  };
  std::variant<boost::json::value, Error, Script> answer;

  [[nodiscard]] static RpcAnswer result(boost::json::value value);
  [[nodiscard]] static RpcAnswer error(std::int64_t code, std::string message,
                                       std::optional<boost::json::value> data = std::nullopt);
  [[nodiscard]] static RpcAnswer script(Script script);
};

// Decodes each body as a JSON-RPC request and answers with status 200 and
// {"jsonrpc":"2.0","result":...,"id":...} (or "error"), echoing the id. A body
// that is not a JSON-RPC request gets the error -32700 "Parse error" with id
// null. `answer` may be called from several threads at once.
[[nodiscard]] Handler json_rpc(std::function<RpcAnswer(const RpcCall&)> answer);

}  // namespace kelo_testing
