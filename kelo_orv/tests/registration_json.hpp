// The params that `--start` sends to register the product, written out once
// in full so that a reader can check them against what is registered: the
// two action.set params and the service.set params, in order, with the
// program's sockets under KELO_SOCKET_DIR=/run/s. Each is one literal split
// over several lines.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kelo_orv::test_support {

// @BIN@ stands for the directory the program is installed in.
// NOLINTBEGIN(bugprone-suspicious-missing-comma)
inline constexpr std::array<std::string_view, 3> registration_params_template = {
    R"({"spec":{"env":{"KELO_LOG":"info"},)"
    R"("health_checks":[{"action":"kelo_orv","health_check_policy":)"
    R"({"interval_ms":2000,"retries":3,"start_period_ms":5000,"timeout_ms":5000},)"
    R"("openrpc_socket":"/run/s/kelo_orv/rpc.sock"}],"interpreter":"exec","is_process":true,)"
    R"("kill_other":{"socket":["/run/s/kelo_orv/rpc.sock"]},"name":"kelo_orv",)"
    R"("retry_policy":{"backoff":true,"delay_ms":2000,"max_attempts":5,"max_delay_ms":60000,)"
    R"("start_timeout_ms":30000},"script":"@BIN@/kelo_orv","stop_signal":"SIGTERM",)"
    R"("stop_timeout_ms":10000}})",

    R"({"spec":{"env":{"KELO_LOG":"info"},)"
    R"("health_checks":[{"action":"kelo_orv_ui","health_check_policy":)"
    R"({"interval_ms":2000,"retries":3,"start_period_ms":5000,"timeout_ms":5000},)"
    R"("openrpc_socket":"/run/s/kelo_orv/ui.sock"}],"interpreter":"exec","is_process":true,)"
    R"("kill_other":{"socket":["/run/s/kelo_orv/ui.sock"]},"name":"kelo_orv_ui",)"
    R"("retry_policy":{"backoff":true,"delay_ms":2000,"max_attempts":3},)"
    R"("script":"@BIN@/kelo_orv_ui","stop_signal":"SIGTERM","stop_timeout_ms":5000}})",

    R"({"config":{"context_name":"core",)"
    R"("service":{"actions":["kelo_orv","kelo_orv_ui"],"class":"user",)"
    R"("description":"Kelo Orv — business data management backend","name":"kelo_orv",)"
    R"("status":"start"}}})",
};
// NOLINTEND(bugprone-suspicious-missing-comma)

// The methods that carry them, in the same order.
inline constexpr std::array<std::string_view, 3> registration_methods = {"action.set", "action.set",
                                                                         "service.set"};

// The params with @BIN@ replaced by `install_dir`.
inline std::vector<std::string> registration_params(std::string_view install_dir) {
  std::vector<std::string> params;
  for (std::string_view text : registration_params_template) {
    std::string param(text);
    for (std::size_t at; (at = param.find("@BIN@")) != std::string::npos;)
      param.replace(at, 5, install_dir);
    params.push_back(std::move(param));
  }
  return params;
}

}  // namespace kelo_orv::test_support
