// Test support: one fake process manager with scripted replies, a client
// connected to it, and a deadline on every run, so a sequence that waits
// forever fails its test instead of hanging the suite.
#pragma once

#include <kelo_proc_sdk/openrpc_client.hpp>
#include <kelo_testing/fake_peer.hpp>
#include <kelo_testing/temp_dir.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelo_proc_sdk::test_support {

using kelo_testing::Script;
using Clock = std::chrono::steady_clock;

// A 200 reply carrying this JSON-RPC result.
[[nodiscard]] Script result(std::string_view result_json);
// A 200 reply carrying a JSON-RPC error object.
[[nodiscard]] Script rpc_error(std::int64_t code, std::string_view message);

// The exact request body the client must send.
[[nodiscard]] std::string request(std::string_view method, std::string_view params,
                                  std::uint64_t id);

class PeerSession {
 public:
  // The n-th request gets the n-th reply; requests past the end get the last.
  explicit PeerSession(std::vector<Script> replies);

  [[nodiscard]] const std::string& socket_path() const;

  // Runs `body` with a freshly connected client on a one-thread io_context
  // for at most `limit`; fails the test if it does not finish.
  void run(std::function<boost::asio::awaitable<void>(const OpenRpcClient&)> body,
           std::chrono::seconds limit = std::chrono::seconds(20));

  // Stops the peer and returns the bodies of the requests it received, in
  // order (the client's probe connection carries none).
  [[nodiscard]] std::vector<std::string> requests();

  // When each request arrived, in order.
  [[nodiscard]] std::vector<Clock::time_point> arrivals() const;

 private:
  struct Arrivals {
    mutable std::mutex mutex;
    std::vector<Clock::time_point> times;
  };
  kelo_testing::TempDir dir_;
  std::shared_ptr<Arrivals> arrivals_ = std::make_shared<Arrivals>();
  kelo_testing::FakePeer peer_;
};

}  // namespace kelo_proc_sdk::test_support
