// kelo_proc_dev: a development process manager for one machine and one
// user, speaking the JSON-RPC methods that kelo_orv --start and --stop use.
#include <kelo_proc_sdk/environment.hpp>
#include <kelo_proc_sdk/factory.hpp>

#include <CLI/CLI.hpp>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <kelo_proc_dev/log.hpp>
#include <kelo_proc_dev/server.hpp>
#include <string>

namespace {

constexpr const char* description =
    "kelo_proc_dev — a development process manager for kelo_orv\n"
    "\n"
    "Listens on the socket where kelo_orv looks for its process manager\n"
    "($KELO_PROC_SOCKET, else $KELO_SOCKET_DIR/kelo_proc/rpc.sock, else\n"
    "$HOME/kelo/var/sockets/kelo_proc/rpc.sock), for its own user only, and\n"
    "serves JSON-RPC 2.0 over HTTP/1.1 POST /rpc: action.set, service.set,\n"
    "service.restart, service.status, service.stop.\n"
    "\n"
    "Acted on: an action's script (interpreter \"exec\" only: the path is\n"
    "run with no arguments), env, stop_signal (default SIGTERM),\n"
    "stop_timeout_ms (default 10000; SIGKILL after it) and retry_policy\n"
    "(delay_ms, backoff, max_delay_ms, max_attempts, stability_period_ms).\n"
    "Stored but not acted on: health checks, kill_other, depends_on, dir,\n"
    "schedule_policy, timeout_ms, tty, and every service member but \"actions\".\n"
    "\n"
    "Each action's stdout and stderr are appended to <log dir>/<action>.log.\n"
    "SIGINT or SIGTERM stops every service, removes the socket and exits 0;\n"
    "a second one during that stop sends SIGKILL to what still runs.";

}  // namespace

int main(int argc, char** argv) {
  try {
    CLI::App app{description, "kelo_proc_dev"};
    std::string socket_path =
        kelo_proc_sdk::default_socket_path(kelo_proc_sdk::process_environment);
    std::string log_dir;
    bool verbose = false;
    std::int64_t request_timeout_ms = 30000;
    app.add_option("--socket", socket_path, "Socket to listen on")->capture_default_str();
    app.add_option("--log-dir", log_dir,
                   "Directory of the actions' log files [default: logs beside the socket]");
    app.add_option("--request-timeout-ms", request_timeout_ms,
                   "Time a connection has to deliver its whole request")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_flag("-v,--verbose", verbose, "Log debug lines too");
    try {
      app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
      // Help is success; a usage error ends with 2, as kelo_orv's does.
      return app.exit(e) == 0 ? 0 : 2;
    }

    kelo_proc_dev::init_logging(verbose ? spdlog::level::debug : spdlog::level::info);
    kelo_proc_dev::ServerOptions options;
    options.socket_path = socket_path;
    options.log_dir = log_dir.empty() ? options.socket_path.parent_path() / "logs"
                                      : std::filesystem::path(log_dir);
    options.request_timeout = std::chrono::milliseconds(request_timeout_ms);
    return kelo_proc_dev::run_server(options);
  } catch (const std::exception& e) {
    spdlog::error("kelo_proc_dev: {}", e.what());
    return 1;
  }
}
