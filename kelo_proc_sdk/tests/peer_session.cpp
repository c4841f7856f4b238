/*
 * Gives tests a scripted HTTP peer on a Unix socket in a temporary directory, and the JSON-RPC
 * texts to script it with. The peer's handler notes each arrival time, then answers with the next
 * scripted reply; run drives a client against it, after which requests and arrivals tell what was
 * received.
 */
#include "peer_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <exception>
#include <utility>

namespace kelo_proc_sdk::test_support {

Script result(std::string_view result_json) {
  // Doubled braces are fmt's escape for literal ones. result_json is inserted as it stands, so it
  // must be valid JSON; the id is 1 whichever request is answered.
  return Script::respond(200,
                         fmt::format(R"({{"jsonrpc":"2.0","result":{},"id":1}})", result_json));
}

Script rpc_error(std::int64_t code, std::string_view message) {
  // message is not escaped, so a quote or backslash in it would alter the JSON.
  return Script::respond(
      200, fmt::format(R"({{"jsonrpc":"2.0","error":{{"code":{},"message":"{}"}},"id":1}})", code,
                       message));
}

std::string request(std::string_view method, std::string_view params, std::uint64_t id) {
  return fmt::format(R"({{"jsonrpc":"2.0","method":"{}","params":{},"id":{}}})", method, params,
                     id);
}

// dir_ and arrivals_ are read here, so both must be declared before peer_: members are initialised
// in declaration order.
PeerSession::PeerSession(std::vector<Script> replies)
    : peer_((dir_.path() / "pm.sock").string(),
            [arrivals = arrivals_, replies = kelo_testing::in_turn(std::move(replies))](
                const kelo_testing::HttpRequest& request) {
              {
                std::lock_guard lock(arrivals->mutex);
                arrivals->times.push_back(Clock::now());
              }
              return replies(request);
            }) {}

const std::string& PeerSession::socket_path() const {
  return peer_.socket_path();
}

void PeerSession::run(std::function<boost::asio::awaitable<void>(const OpenRpcClient&)> body,
                      std::chrono::seconds limit) {
  boost::asio::io_context io;
  bool finished = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto transport = co_await openrpc::OpenRpcTransport::connect(peer_.socket_path());
        if (!transport) {
          ADD_FAILURE() << "cannot connect to the fake peer: "
                        << fmt::format("{}", transport.error());
          co_return;
        }
        const OpenRpcClient client(co_await boost::asio::this_coro::executor,
                                   std::move(*transport));
        co_await body(client);
        // Reached only when body returns normally; a failed connect is therefore reported twice,
        // above and after the run.
        finished = true;
      },
      [](std::exception_ptr error) {
        if (error)
          std::rethrow_exception(error);
      });
  io.run_for(limit);
  EXPECT_TRUE(finished) << "the run did not finish within " << limit.count() << " s";
}

std::vector<std::string> PeerSession::requests() {
  // Stopping comes before the bodies are collected, so call this after the last run.
  peer_.stop();
  std::vector<std::string> bodies;
  for (const auto& connection : peer_.wait_for(0)) {
    if (connection.request)
      bodies.push_back(connection.request->body);
  }
  return bodies;
}

std::vector<Clock::time_point> PeerSession::arrivals() const {
  std::lock_guard lock(arrivals_->mutex);
  return arrivals_->times;
}

}  // namespace kelo_proc_sdk::test_support
