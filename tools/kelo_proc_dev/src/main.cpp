// kelo_proc_dev: a development process manager for one machine and one
// user, speaking the JSON-RPC methods that kelo_orv --start and --stop use.
#include <kelo_proc_dev/keeper.hpp>
#include <kelo_proc_dev/limits.hpp>
#include <kelo_proc_dev/log.hpp>
#include <kelo_proc_dev/log_tail.hpp>
#include <kelo_proc_dev/option_hint.hpp>
#include <kelo_proc_dev/server.hpp>
#include <kelo_proc_dev/socket_activation.hpp>
#include <kelo_proc_dev/state_directory.hpp>
#include <kelo_proc_dev/state_file.hpp>
#include <kelo_proc_dev/status_query.hpp>
#include <kelo_proc_sdk/discovery.hpp>
#include <kelo_proc_sdk/environment.hpp>
#include <openrpc/printable.hpp>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

// The options and where to read on: the manual page is the one home of the
// long explanations (the processes, the state and its journal, trust, the
// action logs, the user service).
constexpr const char* description =
    "kelo_proc_dev — a development process manager for kelo_orv\n"
    "\n"
    "Serves action.set, service.set, service.restart, service.status and\n"
    "service.stop (JSON-RPC 2.0 over HTTP/1.1 POST /rpc) on the socket where\n"
    "kelo_orv looks for its process manager, to its own user only, and runs\n"
    "each action under a keeper of its own. What it was told is kept in its\n"
    "state directory and run again at its next start. SIGINT, SIGTERM or SIGHUP\n"
    "stops every service and exits. Beside another manager on its socket it\n"
    "does not start: it exits with 5, naming that one's pid.\n";

constexpr const char* footer =
    "The processes it starts, the state and its journal, trust, action logs\n"
    "and the user service: see kelo_proc_dev(1)";

// The option's whole check, so that the message is one short line whatever
// was typed.
CLI::Validator duration_ms() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (kelo_proc_dev::parse_duration_ms(text))
          return {};
        return fmt::format("expected a whole number of milliseconds from 1 to {}",
                           kelo_proc_dev::max_duration_ms);
      },
      fmt::format("1..{}", kelo_proc_dev::max_duration_ms));
}

// A whole number from 0 to `max`, digits only.
std::optional<std::uint64_t> whole_number_of(std::string_view text, std::uint64_t max) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || at != end || value > max)
    return std::nullopt;
  return value;
}

CLI::Validator whole_number(std::uint64_t max, std::string_view unit) {
  return CLI::Validator(
      [max, unit = std::string(unit)](std::string& text) -> std::string {
        if (whole_number_of(text, max))
          return {};
        return fmt::format("expected a whole number of {} from 0 to {}", unit, max);
      },
      "");
}

CLI::Validator log_max_bytes() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (kelo_proc_dev::parse_log_max_bytes(text))
          return {};
        return fmt::format("expected a whole number of bytes from 0 (never) to {}",
                           kelo_proc_dev::max_action_log_max_bytes);
      },
      "");
}

// Every option's names as typed: "--status", "-v".
std::vector<std::string> option_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options()) {
    for (const auto& name : option->get_lnames())
      names.push_back("--" + name);
    for (const auto& name : option->get_snames())
      names.push_back("-" + name);
  }
  return names;
}

// The usage error of an argument no option takes, with the option it most
// likely meant.
int unexpected_argument(const CLI::App& app, const std::string& argument) {
  std::string text = fmt::format("The following argument was not expected: {}\n",
                                 openrpc::escape_controls(argument));
  if (const auto hint = argument.starts_with('-')
                            ? kelo_proc_dev::closest_option(argument, option_names(app))
                            : std::nullopt)
    text += fmt::format("Did you mean {}?\n", *hint);
  text += "Run with --help for more information.\n";
  fmt::print(stderr, "{}", text);
  return 2;
}

// Read once at start and taken out of the environment, so that no program
// the manager starts takes them for its own.
std::optional<std::string> take_variable(const char* name) {
  // Read before the unset, which would leave nothing to find. Changing the environment does not go
  // together with other threads reading it, so these calls belong in start-up, before the server
  // runs.
  auto value = kelo_proc_sdk::process_environment(name);
  ::unsetenv(name);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  // A keeper reads no option and logs nothing: it is the manager's own
  // helper, started for each action.
  if (argc > 1 && std::string_view(argv[1]) == kelo_proc_dev::keeper_flag)
    return kelo_proc_dev::run_keeper(argc, argv);
  try {
    CLI::App app{description, "kelo_proc_dev"};
    app.footer(footer);
    std::string socket_path =
        kelo_proc_sdk::default_socket_path(kelo_proc_sdk::process_environment);
    std::string log_dir;
    std::string state_dir;
    std::string log_file;
    std::string status_name;
    std::string logs_name;
    std::string wait_seconds;
    std::string tail_lines = fmt::format_int(kelo_proc_dev::default_tail_lines).str();
    bool follow = false;
    bool verbose = false;
    bool no_state = false;
    std::string request_timeout_ms =
        fmt::format_int(kelo_proc_dev::default_request_timeout_ms).str();
    std::string action_log_max_bytes =
        fmt::format_int(kelo_proc_dev::default_action_log_max_bytes).str();
    const auto* socket_option = app.add_option("--socket", socket_path, "Socket to listen on")
                                    ->type_name("PATH")
                                    ->capture_default_str();
    // Shown as this environment makes it, as the socket's default is.
    const auto default_state_root =
        kelo_proc_dev::default_state_dir(kelo_proc_sdk::process_environment);
    auto* state_dir_option =
        app.add_option("--state-dir", state_dir, "State and action logs, a directory per socket")
            ->type_name("DIR");
    if (default_state_root)
      state_dir_option->default_str(default_state_root->string());
    app.add_option("--log-dir", log_dir,
                   "Actions' log files [default: logs in the state directory]")
        ->type_name("DIR");
    app.add_option("--log-file", log_file, "Its own log lines to this file, not standard output")
        ->type_name("PATH");
    app.add_option("--action-log-max-bytes", action_log_max_bytes,
                   "Move an action's log file aside past this size; 0: never")
        ->type_name("BYTES")
        ->check(log_max_bytes())
        ->capture_default_str();
    app.add_option("--request-timeout-ms", request_timeout_ms,
                   "Time a connection has to send its whole request")
        ->type_name("MS")
        ->check(duration_ms())
        ->capture_default_str();
    app.add_flag("--no-state", no_state, "Read and write no state (tests, throw-away runs)");
    auto* status =
        app.add_option("--status", status_name,
                       "Print the services' states and pids (or NAME's) and exit: 0 running, 3 "
                       "not, 4 no such NAME")
            ->expected(0, 1)
            ->type_name("[NAME]");
    app.add_option("--wait", wait_seconds,
                   "With --status: wait up to SECONDS until none is \"starting\"")
        ->type_name("SECONDS")
        ->check(whole_number(kelo_proc_dev::max_wait_seconds, "seconds"))
        ->needs(status);
    auto* logs =
        app.add_option("--logs", logs_name, "Print the last lines of service NAME's action logs")
            ->type_name("NAME")
            ->excludes(status);
    app.add_option("--lines", tail_lines, "With --logs: how many of the last lines")
        ->type_name("N")
        ->check(whole_number(kelo_proc_dev::max_tail_lines, "lines"))
        ->capture_default_str()
        ->needs(logs);
    app.add_flag("--follow", follow, "With --logs: go on printing new lines")->needs(logs);
    app.add_flag("-v,--verbose", verbose, "Log debug lines too");
    app.set_version_flag("-V,--version", "kelo_proc_dev " KELO_ORV_VERSION, "Print version");
    // Taken by the parser and refused below, so that the refusal can name
    // the option meant.
    app.allow_extras();
    try {
      app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
      // Help and version are success; a usage error ends with 2, as kelo_orv's does.
      return app.exit(e) == 0 ? 0 : 2;
    }
    if (const auto extra = app.remaining(); !extra.empty())
      return unexpected_argument(app, extra.front());
    if (status->count() > 0) {
      return kelo_proc_dev::run_status_query(
          socket_path, status_name.empty() ? std::nullopt : std::optional(status_name),
          std::chrono::seconds(
              whole_number_of(wait_seconds, kelo_proc_dev::max_wait_seconds).value_or(0)));
    }
    const auto state_root = [&]() -> boost::system::result<std::filesystem::path, std::string> {
      if (!state_dir.empty())
        return {boost::system::in_place_value, std::filesystem::absolute(state_dir)};
      return default_state_root;
    };
    if (logs->count() > 0) {
      kelo_proc_dev::LogQuery query;
      query.socket = socket_path;
      query.name = logs_name;
      query.lines = *whole_number_of(tail_lines, kelo_proc_dev::max_tail_lines);
      query.follow = follow;
      if (const auto root = state_root()) {
        const auto files = kelo_proc_dev::manager_files(*root, socket_path);
        query.log_dir = files.log_dir;
        if (!no_state)
          query.state_file = files.state_file;
      }
      if (!log_dir.empty())
        query.log_dir = log_dir;
      return kelo_proc_dev::run_log_query(query);
    }

    if (auto logging = kelo_proc_dev::init_logging(
            verbose ? spdlog::level::debug : spdlog::level::info,
            log_file.empty() ? std::nullopt : std::optional<std::filesystem::path>(log_file),
            kelo_proc_sdk::process_environment);
        !logging) {
      fmt::print(stderr, "kelo_proc_dev: {}\n", logging.error());
      return 1;
    }
    if (::geteuid() == 0) {
      spdlog::warn(
          "running as root: every program it starts runs as root too; run it as the user who "
          "owns the product");
    }
    kelo_proc_dev::ServerOptions options;
    // Taken whatever comes of them: a socket left for this process is not
    // for the programs it starts.
    const auto listen_pid = take_variable("LISTEN_PID");
    const auto listen_fds = take_variable("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    auto inherited = kelo_proc_dev::inherited_socket(listen_pid, listen_fds, ::getpid());
    if (!inherited) {
      spdlog::error("{}", inherited.error());
      return 1;
    }
    if (*inherited) {
      // The socket's own path wins: the lock beside the socket that clients
      // reach, and state and logs in that socket's state directory.
      if (socket_option->count() > 0 && (*inherited)->path != socket_path) {
        spdlog::warn("--socket {} is not the socket passed by the service manager; serving {}",
                     socket_path, (*inherited)->path.string());
      }
      socket_path = (*inherited)->path.string();
      options.inherited_socket = std::move(**inherited);
    }
    options.socket_path = socket_path;
    const auto root = state_root();
    if (!root && (!no_state || log_dir.empty())) {
      spdlog::error("{}", root.error());
      return 1;
    }
    const auto files =
        root ? kelo_proc_dev::manager_files(*root, socket_path) : kelo_proc_dev::ManagerFiles{};
    // Absolute, as --logs is told it, from wherever that runs.
    options.log_dir =
        std::filesystem::absolute(log_dir.empty() ? files.log_dir : std::filesystem::path(log_dir));
    options.request_timeout =
        std::chrono::milliseconds(*kelo_proc_dev::parse_duration_ms(request_timeout_ms));
    options.action_log_max_bytes = *kelo_proc_dev::parse_log_max_bytes(action_log_max_bytes);
    if (!no_state) {
      options.state_file = files.state_file;
      options.old_state_file = kelo_proc_dev::old_state_file(options.socket_path);
    }
    options.notify_socket = take_variable("NOTIFY_SOCKET");
    return kelo_proc_dev::run_server(options);
  } catch (const std::exception& e) {
    spdlog::error("kelo_proc_dev: {}", e.what());
    return 1;
  }
}
