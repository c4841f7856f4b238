// A stand-in process manager for the tests that run `kelo_orv --start` and
// `--stop`, and the requests the program is expected to send it, written out
// in full so that a reader can check them against what is registered.
#pragma once

#include "process_support.hpp"
#include "registration_json.hpp"
#include <kelo_testing/fake_peer.hpp>
#include <kelo_testing/temp_dir.hpp>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo_orv::test_support {

using kelo_testing::RpcAnswer;
using kelo_testing::RpcCall;

inline RpcAnswer result(std::string_view json) {
  return RpcAnswer::result(boost::json::parse(json));
}

// Answers every setter and the restart with success and the status calls in
// turn from `statuses`, the last one repeating. `special`, asked first, may
// answer a call differently.
inline kelo_testing::Handler process_manager(
    std::vector<RpcAnswer> statuses,
    std::function<std::optional<RpcAnswer>(const RpcCall&)> special = {}) {
  auto status_calls = std::make_shared<std::atomic<std::size_t>>(0);
  return kelo_testing::json_rpc([statuses = std::move(statuses), special = std::move(special),
                                 status_calls](const RpcCall& call) -> RpcAnswer {
    if (special) {
      if (auto answer = special(call))
        return std::move(*answer);
    }
    if (call.method == "service.status") {
      const std::size_t n = status_calls->fetch_add(1);
      return statuses.at(std::min(n, statuses.size() - 1));
    }
    if (call.method == "service.restart")
      return result(R"({"job_id":7,"ok":true})");
    if (call.method == "service.stop")
      return result(R"({"cancelled":0,"ok":true})");
    return result(R"({"ok":true})");
  });
}

// The bodies of the requests the peer received, in order. The program's
// first connection is the probe of the client, which carries nothing.
inline std::vector<std::string> requests_after_probe(const kelo_testing::FakePeer& peer) {
  const auto connections = peer.wait_for(peer.accepted());
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const auto& connection = connections[i];
    if (i == 0) {
      EXPECT_EQ(connection.received, "") << "the probe connection carried bytes";
      continue;
    }
    if (!connection.request) {
      ADD_FAILURE() << "connection " << i << " carried no whole request: " << connection.received;
      continue;
    }
    EXPECT_EQ(connection.request->method, "POST");
    EXPECT_EQ(connection.request->target, "/rpc");
    bodies.push_back(connection.request->body);
  }
  return bodies;
}

inline std::string status_request(int id) {
  return R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"kelo_orv"},"id":)" +
         std::to_string(id) + "}";
}

// The request that carries `params` with `method` and `id`.
inline std::string request(std::string_view method, std::string_view params, int id) {
  return R"({"jsonrpc":"2.0","method":")" + std::string(method) + R"(","params":)" +
         std::string(params) + R"(,"id":)" + std::to_string(id) + "}";
}

inline const std::string stop_request =
    R"({"jsonrpc":"2.0","method":"service.stop","params":{"name":"kelo_orv"},"id":2})";

// The first `count` requests of `--start` when the service runs at the
// first status call (the registration, service.restart, service.status),
// then status calls up to id `last_id`, for the binary's install directory.
inline std::vector<std::string> expected_start_requests(std::size_t count, int last_id = 0) {
  const std::string install_dir = std::filesystem::canonical(binary).parent_path().string();
  const std::vector<std::string> params = registration_params(install_dir);
  std::vector<std::string> requests;
  for (std::size_t i = 0; i < params.size(); ++i)
    requests.push_back(request(registration_methods[i], params[i], static_cast<int>(i) + 1));
  requests.push_back(request("service.restart", R"({"name":"kelo_orv"})", 4));
  requests.push_back(status_request(5));
  requests.resize(std::min(count, requests.size()));
  for (int id = 6; id <= last_id; ++id)
    requests.push_back(status_request(id));
  return requests;
}

// Each test has its own process manager socket; the program's socket
// directory is fixed at /run/s, which the commands only name, never create.
class CommandProcess : public ::testing::Test {
 protected:
  std::string manager_socket() const { return (dir_.path() / "pm.sock").string(); }

  std::vector<std::string> environment() const {
    return {"HOME=" + (dir_.path() / "home").string(), "KELO_SOCKET_DIR=/run/s",
            "KELO_PROC_SOCKET=" + manager_socket()};
  }

  kelo_testing::RunResult run(std::string flag, std::vector<std::string> env,
                              std::chrono::milliseconds timeout = exit_timeout) const {
    return kelo_testing::run(
        binary, {.arguments = {std::move(flag)}, .environment = std::move(env)}, timeout);
  }
  kelo_testing::RunResult run(std::string flag) const {
    return run(std::move(flag), environment());
  }

  kelo_testing::TempDir dir_;
};

}  // namespace kelo_orv::test_support
