// A stand-in process manager for the tests that run `kelo_orv --start` and
// `--stop`, and the requests the program is expected to send it, written out
// in full so that a reader can check them against what is registered.
#pragma once

#include "process_support.hpp"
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

// Everything `--start` sends when the service runs at the first status call,
// with the program's sockets under KELO_SOCKET_DIR=/run/s and @BIN@ standing
// for the directory of the running executable. Each request is one literal
// split over several lines.
// NOLINTBEGIN(bugprone-suspicious-missing-comma)
inline const std::vector<std::string> start_requests = {
    R"({"jsonrpc":"2.0","method":"action.set","params":{"spec":{"env":{"KELO_LOG":"info"},)"
    R"("health_checks":[{"action":"kelo_orv","health_check_policy":)"
    R"({"interval_ms":2000,"retries":3,"start_period_ms":5000,"timeout_ms":5000},)"
    R"("openrpc_socket":"/run/s/kelo_orv/rpc.sock"}],"interpreter":"exec","is_process":true,)"
    R"("kill_other":{"socket":["/run/s/kelo_orv/rpc.sock"]},"name":"kelo_orv",)"
    R"("retry_policy":{"backoff":true,"delay_ms":2000,"max_attempts":5,"max_delay_ms":60000,)"
    R"("start_timeout_ms":30000},"script":"@BIN@/kelo_orv","stop_signal":"SIGTERM",)"
    R"("stop_timeout_ms":10000}},"id":1})",

    R"({"jsonrpc":"2.0","method":"action.set","params":{"spec":{"env":{"KELO_LOG":"info"},)"
    R"("health_checks":[{"action":"kelo_orv_ui","health_check_policy":)"
    R"({"interval_ms":2000,"retries":3,"start_period_ms":5000,"timeout_ms":5000},)"
    R"("openrpc_socket":"/run/s/kelo_orv/ui.sock"}],"interpreter":"exec","is_process":true,)"
    R"("kill_other":{"socket":["/run/s/kelo_orv/ui.sock"]},"name":"kelo_orv_ui",)"
    R"("retry_policy":{"backoff":true,"delay_ms":2000,"max_attempts":3},)"
    R"("script":"@BIN@/kelo_orv_ui","stop_signal":"SIGTERM","stop_timeout_ms":5000}},"id":2})",

    R"({"jsonrpc":"2.0","method":"service.set","params":{"config":{"context_name":"core",)"
    R"("service":{"actions":["kelo_orv","kelo_orv_ui"],"class":"user",)"
    R"("description":"Kelo Orv — business data management backend","name":"kelo_orv",)"
    R"("status":"start"}}},"id":3})",

    R"({"jsonrpc":"2.0","method":"service.restart","params":{"name":"kelo_orv"},"id":4})",

    R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"kelo_orv"},"id":5})",
};
// NOLINTEND(bugprone-suspicious-missing-comma)

inline const std::string stop_request =
    R"({"jsonrpc":"2.0","method":"service.stop","params":{"name":"kelo_orv"},"id":2})";

// The first `count` requests of `--start`, and then status calls up to id
// `last_id`, with @BIN@ replaced by the install directory of the binary.
inline std::vector<std::string> expected_start_requests(std::size_t count, int last_id = 0) {
  const std::string install_dir = std::filesystem::canonical(binary).parent_path().string();
  std::vector<std::string> requests(start_requests.begin(),
                                    start_requests.begin() + static_cast<std::ptrdiff_t>(count));
  for (std::string& request : requests) {
    for (std::size_t at; (at = request.find("@BIN@")) != std::string::npos;)
      request.replace(at, 5, install_dir);
  }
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
