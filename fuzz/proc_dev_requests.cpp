// Arbitrary request bytes to the stand-in process manager, parsed and
// answered exactly as its server does, against a manager whose processes are
// fakes (nothing is ever started). An input may hold several requests,
// separated by "\n#\n", run in order on one manager that already knows one
// action and one service. Every answer must be one complete HTTP/1.1
// response; a JSON-RPC answer must be a JSON-RPC 2.0 response object.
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

namespace {

namespace http = boost::beast::http;

[[noreturn]] void fail(const char* what, std::string_view reply) {
  std::fprintf(stderr, "%s:\n%.*s\n", what, static_cast<int>(reply.size()), reply.data());
  std::abort();
}

void check_reply(std::string_view reply) {
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(reply.data(), reply.size()), ec);
  if (!ec && !parser.is_done())
    parser.put_eof(ec);
  if (ec || !parser.is_done() || used != reply.size())
    fail("the reply is not one complete HTTP response", reply);
  const auto& response = parser.get();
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

std::string post(std::string_view body) {
  return "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context io;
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
    if (!kelo_proc_dev::serve_bytes(post(body), handler))
      std::abort();
  }

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (int requests = 0; requests < 4 && !rest.empty(); ++requests) {
    const auto separator = rest.find("\n#\n");
    const std::string_view request = rest.substr(0, separator);
    rest = separator == std::string_view::npos ? std::string_view{} : rest.substr(separator + 3);
    if (const auto reply = kelo_proc_dev::serve_bytes(request, handler))
      check_reply(*reply);
    io.poll();
  }
  supervisor.stop_all();
  io.poll();
  return 0;
}
