// Arbitrary request bytes to the stand-in process manager, read and answered
// by its own session over Beast's test stream, against a manager whose
// processes are fakes (nothing is ever started). An input may hold several
// connections' bytes, separated by "\n#\n", run in order on one manager
// that already knows one action and one service. What a connection gets back
// must be complete HTTP/1.1 responses one after another, none after one
// that closes the connection; a JSON-RPC answer must be a JSON-RPC 2.0
// response object.
#include <kelo_proc_dev/http_service.hpp>
#include <kelo_proc_dev/manager.hpp>
#include <kelo_proc_dev/rpc.hpp>
#include <kelo_proc_dev/supervisor.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fake_process_control.hpp>
#include <string>
#include <string_view>
#include <test_stream_peer.hpp>

namespace {

namespace http = boost::beast::http;

[[noreturn]] void fail(const char* what, std::string_view reply) {
  std::fprintf(stderr, "%s:\n%.*s\n", what, static_cast<int>(reply.size()), reply.data());
  std::abort();
}

void check_rpc(const http::response<http::string_body>& response, std::string_view reply) {
  if (response.result_int() != 200)
    return;
  boost::system::error_code json_ec;
  const auto body = boost::json::parse(response.body(), json_ec);
  const auto* object = body.if_object();
  if (json_ec || object == nullptr)
    fail("a 200 reply whose body is not a JSON object", reply);
  const auto* version = object->if_contains("jsonrpc");
  if (version == nullptr || *version != "2.0" || !object->contains("id") ||
      object->contains("result") == object->contains("error"))
    fail("a 200 reply that is not a JSON-RPC 2.0 response", reply);
}

// The first response in `received`, checked; returns the bytes it took.
std::size_t check_reply(std::string_view received) {
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(received.data(), received.size()), ec);
  if (!ec && !parser.is_done())
    parser.put_eof(ec);
  if (ec || !parser.is_done())
    fail("the reply is not a complete HTTP response", received);
  const auto& response = parser.get();
  if (!response.keep_alive() && used != received.size())
    fail("bytes after a reply that closes the connection", received);
  check_rpc(response, received.substr(0, used));
  return used;
}

void check_replies(std::string_view received) {
  while (!received.empty())
    received.remove_prefix(check_reply(received));
}

std::string post(std::string_view body) {
  return "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context io;
  // The connections' own context, so that running one session does not wait
  // for the supervisor's timers.
  boost::asio::io_context sessions;
  kelo_proc_dev::test_support::FakeProcessControl control;
  kelo_proc_dev::Supervisor supervisor{io.get_executor(), control, "/nonexistent/logs"};
  kelo_proc_dev::Manager manager{supervisor};
  const kelo_proc_dev::RpcHandler handler = [&](std::string_view body) {
    return kelo_proc_dev::handle_rpc(body, manager);
  };

  // Something to find, restart and stop.
  for (
      const char* body : {
          R"({"jsonrpc":"2.0","method":"action.set","params":{"spec":{"name":"a","script":"/bin/true"}},"id":1})",
          R"({"jsonrpc":"2.0","method":"service.set","params":{"config":{"context_name":"core","service":{"name":"s","actions":["a"]}}},"id":2})",
          R"({"jsonrpc":"2.0","method":"service.restart","params":{"name":"s"},"id":3})",
      }) {
    if (kelo_proc_dev::test_support::serve_over_test_stream(sessions, post(body), handler)
            .received.empty())
      std::abort();
  }

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (int connections = 0; connections < 4 && !rest.empty(); ++connections) {
    const auto separator = rest.find("\n#\n");
    const std::string_view connection = rest.substr(0, separator);
    rest = separator == std::string_view::npos ? std::string_view{} : rest.substr(separator + 3);
    const auto run =
        kelo_proc_dev::test_support::serve_over_test_stream(sessions, connection, handler);
    if (!run.ended)
      fail("the session did not end", run.received);
    check_replies(run.received);
    io.poll();
  }
  supervisor.stop_all();
  io.poll();
  return 0;
}
