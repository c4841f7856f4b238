// Arbitrary bytes from the peer as the answer to one call, through the whole
// client path: the JSON-RPC call, send, the HTTP exchange and the connection
// driver, over a real Unix-domain socket. The peer reads the request (or, as
// the input decides, does not), writes the bytes in pieces of the input's
// choosing, then closes or resets the connection. Every call must end, within
// a few seconds, in a record or an RpcError with a display; the peer must see
// the client's end of the connection.
#include <kelo_proc_sdk/records.hpp>
#include <openrpc/call.hpp>
#include <openrpc/transport.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Peer {
  std::string request_head_end = "\r\n\r\n";
  std::string reply;
  std::size_t piece = 0;  // 0: all at once
  bool read_request = true;
  bool reset = false;
  bool saw_client_end = false;
};

// Reads up to the end of the request head and then the announced body, far
// enough for the client to have written everything.
asio::awaitable<void> read_request(Socket& socket) {
  std::string in;
  auto [ec, head] =
      co_await asio::async_read_until(socket, asio::dynamic_buffer(in), "\r\n\r\n", use_tuple);
  if (ec)
    co_return;
  const auto at = in.find("content-length: ");
  if (at == std::string::npos || at > head)
    co_return;
  const std::size_t length = std::strtoull(in.c_str() + at + 16, nullptr, 10);
  while (in.size() < head + length) {
    char chunk[4096];
    auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
    if (read_ec)
      co_return;
    in.append(chunk, n);
  }
}

asio::awaitable<void> serve(Acceptor& acceptor, Peer& peer) {
  auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
  if (ec)
    std::abort();
  if (peer.read_request)
    co_await read_request(socket);
  std::string_view rest = peer.reply;
  while (!rest.empty()) {
    const std::size_t n = peer.piece == 0 ? rest.size() : std::min(peer.piece, rest.size());
    auto [write_ec, written] =
        co_await asio::async_write(socket, asio::buffer(rest.data(), n), use_tuple);
    if (write_ec)
      break;
    rest.remove_prefix(n);
    // Give the client a turn, so that it reads the pieces one by one.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  boost::system::error_code ignored;
  if (peer.reset) {
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
    peer.saw_client_end = true;
    co_return;
  }
  socket.shutdown(Socket::shutdown_send, ignored);
  for (;;) {
    char chunk[4096];
    auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
    if (read_ec)
      break;
  }
  peer.saw_client_end = true;
}

struct Fixture {
  Fixture() {
    std::signal(SIGPIPE, SIG_IGN);
    char dir[] = "/tmp/kelo_fuzz_http_XXXXXX";
    if (::mkdtemp(dir) == nullptr)
      std::abort();
    path = std::string(dir) + "/rpc.sock";
    acceptor.emplace(context, asio::local::stream_protocol::endpoint(path));
    // The transport's probe connection, accepted and dropped.
    asio::co_spawn(
        context,
        [this]() -> asio::awaitable<void> {
          auto [ec, probe] = co_await acceptor->async_accept(use_tuple);
          (void)ec;
        },
        asio::detached);
    asio::co_spawn(
        context,
        [this]() -> asio::awaitable<void> {
          auto made = co_await openrpc::OpenRpcTransport::connect(path);
          if (made)
            transport.emplace(std::move(*made));
        },
        asio::detached);
    context.run_for(std::chrono::seconds(5));
    if (!transport)
      std::abort();
  }
  ~Fixture() {
    ::unlink(path.c_str());
    ::rmdir(path.substr(0, path.rfind('/')).c_str());
  }

  asio::io_context context;
  std::string path;
  std::optional<Acceptor> acceptor;
  std::optional<openrpc::OpenRpcTransport> transport;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  FuzzedDataProvider input(data, size);
  Peer peer;
  const auto mode = input.ConsumeIntegral<std::uint8_t>();
  peer.read_request = (mode & 1) == 0;
  peer.reset = (mode & 2) != 0;
  peer.piece = input.ConsumeIntegralInRange<std::size_t>(0, 64);
  peer.reply = input.ConsumeRemainingBytesAsString();

  bool done = false;
  f.context.restart();
  asio::co_spawn(f.context, serve(*f.acceptor, peer), asio::detached);
  asio::co_spawn(
      f.context,
      [&]() -> asio::awaitable<void> {
        const kelo_proc_sdk::ServiceNameInput params{"kelo_orv", std::nullopt};
        auto outcome = co_await openrpc::call<kelo_proc_sdk::ServiceStatusOutput>(
            *f.transport, "service.status", params);
        if (!outcome && fmt::format("{}", outcome.error()).empty())
          std::abort();
        done = true;
      },
      asio::detached);
  f.context.run_for(std::chrono::seconds(5));
  if (!done || !peer.saw_client_end) {
    std::fprintf(stderr, "the call or its connection did not end (call %s, connection %s)\n",
                 done ? "ended" : "hung", peer.saw_client_end ? "ended" : "hung");
    std::abort();
  }
  return 0;
}
