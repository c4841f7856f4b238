// kelo_proc_dev: a development process manager for one machine and one
// user, speaking the JSON-RPC methods that kelo_orv --start and --stop use.
#include <kelo_proc_dev/keeper.hpp>
#include <kelo_proc_dev/limits.hpp>
#include <kelo_proc_dev/log.hpp>
#include <kelo_proc_dev/output_pump.hpp>
#include <kelo_proc_dev/server.hpp>
#include <kelo_proc_dev/socket_activation.hpp>
#include <kelo_proc_dev/state_file.hpp>
#include <kelo_proc_dev/status_query.hpp>
#include <kelo_proc_dev/supervisor_machine.hpp>
#include <kelo_proc_sdk/discovery.hpp>
#include <kelo_proc_sdk/environment.hpp>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace {

// The help text takes its limits from the constants, so that the two cannot drift apart. The
// values after the text fill the {} places strictly in order: one added in the middle needs its
// value at the same position in the list. Words such as "10 MiB" and "one day" are plain text and
// have to follow their constants by hand. It is built before main runs.
const std::string description = fmt::format(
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
    "stop_timeout_ms (default {}; SIGKILL after it) and retry_policy\n"
    "(delay_ms, backoff, max_delay_ms, max_attempts, stability_period_ms).\n"
    "Stored but not acted on: health checks, kill_other, depends_on, dir,\n"
    "schedule_policy, timeout_ms, tty, and every service member but \"actions\".\n"
    "\n"
    "Restarts: a process that retry_policy starts again waits at least {} ms\n"
    "first, whatever delay_ms says. An action started {} times within {} s\n"
    "(its first start and its restarts) is not started again: its service is\n"
    "\"failed\" until the next service.restart. The log says which applied.\n"
    "\n"
    "The processes it starts:\n"
    "- Each action runs under a keeper of its own (kelo_proc_dev --keeper),\n"
    "  the child subreaper of that action alone: every process that descends\n"
    "  from the action, through any number of forks and setsid calls, is the\n"
    "  action's. While one runs after the action's main process ended, the\n"
    "  service is \"degraded\", not \"exited\".\n"
    "- Stopping an action sends its stop signal to each of those processes,\n"
    "  then SIGKILL after stop_timeout_ms. A signal goes only to a process\n"
    "  verified as a live descendant at that moment (by pidfd), never to a\n"
    "  group or a session by its id; the main process's pid stays taken while\n"
    "  its tree runs, so no other process can come to hold it.\n"
    "- Nothing an action started outlives the manager: when it dies, even by\n"
    "  SIGKILL, each keeper sends the stop signal, then SIGKILL at the limit.\n"
    "  The main process runs in a session and process group of its own.\n"
    "- The manager is the child subreaper of the keepers: what a killed\n"
    "  keeper leaves comes to it, and it kills that.\n"
    "- SIGINT, SIGTERM or SIGHUP stops every service, removes the socket and\n"
    "  its lock file and exits 0, within the longest stop limit plus a second;\n"
    "  a second such signal during that stop sends SIGKILL to what still runs.\n"
    "  From the first signal on, every request (also on a connection opened\n"
    "  before) gets error -32004 \"the manager is stopping\", and nothing new\n"
    "  starts. A socket or lock file it cannot remove makes the exit status 1,\n"
    "  and the last log line names it.\n"
    "\n"
    "Maxima: every duration (stop_timeout_ms, retry_policy.delay_ms,\n"
    "max_delay_ms, stability_period_ms, --request-timeout-ms) is at most {} ms\n"
    "(one day); an action name is at most {} bytes. action.set refuses a larger\n"
    "value with error -32602 naming the member. At most {} actions and {}\n"
    "services are stored, a definition is at most {} bytes as stored (its\n"
    "line in the journal) and the whole state at most {} bytes; action.set\n"
    "and service.set refuse one beyond with -32602 naming what is too large. A\n"
    "request id is echoed as sent: a string, an integer or null; any other id\n"
    "is refused as invalid.\n"
    "\n"
    "Action logs: each action's stdout and stderr reach its keeper through a\n"
    "pipe, and the keeper appends them to <log dir>/<action>.log. Once a write\n"
    "would take that file past --action-log-max-bytes (default {}, that is\n"
    "10 MiB; 0: never), the file is moved to <action>.log.1 (.1 to .2, .2 to\n"
    ".3, the oldest dropped) and a new one begun. The cut falls between two\n"
    "lines: a line is held back until its newline comes, until {} KiB of it\n"
    "are held, or until {} ms pass without output, so only such a line can go\n"
    "on in the next file; a single line longer than the limit gets a file of\n"
    "its own. Everything the action wrote is in the files before its end is\n"
    "reported. A file that cannot be moved aside grows on, and output that\n"
    "cannot be written is lost; the log says each once.\n"
    "\n"
    "Trust: the socket directory, the log directory and every directory the\n"
    "manager creates on the way must belong to the user running it and be\n"
    "writable by no one else; the parents that exist already must belong to\n"
    "root or to that user and be writable by no one else unless sticky (as\n"
    "/tmp is). Otherwise it exits with status 1 and one message naming the\n"
    "directory, its owner and mode, and the fix; nothing in it is read, run\n"
    "or written. Its files (state, lock, logs) are opened inside those\n"
    "directories without following symbolic links, and must be regular files\n"
    "of that user; the snapshot and the journal at most {} bytes each.\n"
    "\n"
    "State: a snapshot <socket>.state.json beside the socket (for the default\n"
    "socket rpc.sock.state.json) and a journal <socket>.state.journal beside\n"
    "it, both mode 0600, JSON with \"version\": {} (a version 1 snapshot, which\n"
    "had no journal, is read and rewritten at the first change). They hold\n"
    "every stored action and service and each service's wanted state\n"
    "(\"started\" after service.restart, \"stopped\" after service.stop). A\n"
    "change is one line appended to the journal and flushed before the reply;\n"
    "once the journal is larger than the snapshot (and {} bytes), both are\n"
    "replaced atomically by a new snapshot and an empty journal. A call whose\n"
    "write fails gets error -32003 naming the file and the system's error, and\n"
    "changes nothing, with one exception: a stop is never refused for want of\n"
    "disk. service.stop then stops the service and succeeds, the log says\n"
    "that the wanted state could not be stored, and the next write that\n"
    "succeeds stores it. At start-up the manager replays the journal over the\n"
    "snapshot and starts again every service wanted started; stopped ones\n"
    "report \"exited\". A last journal line cut short (the manager was killed\n"
    "while writing it, before its reply) is dropped with a warning; a snapshot\n"
    "or journal that cannot be used otherwise stops the start with status 1\n"
    "and is left as it is: move both away to start afresh. --no-state neither\n"
    "reads nor writes them.\n"
    "\n"
    "Under systemd (the user units kelo_proc_dev.socket and .service): it serves\n"
    "the socket it is handed (LISTEN_FDS), never removing that socket; reports\n"
    "READY=1, STATUS= and STOPPING=1 on NOTIFY_SOCKET; and writes its lines in\n"
    "the journal's form when its output is the journal (JOURNAL_STREAM). A\n"
    "SIGHUP that was ignored when it started (nohup) stays ignored.\n"
    "\n"
    "--status [NAME] asks the running manager for each service's state and\n"
    "pids and exits 0 when it runs (every one, without NAME), 3 when not,\n"
    "4 when no service has the name, 1 when the manager cannot be asked.",
    kelo_proc_dev::default_stop_timeout_ms, kelo_proc_dev::min_retry_delay.count(),
    kelo_proc_dev::start_limit_burst,
    std::chrono::duration_cast<std::chrono::seconds>(kelo_proc_dev::start_limit_interval).count(),
    kelo_proc_dev::max_duration_ms, kelo_proc_dev::max_action_name_bytes,
    kelo_proc_dev::max_actions, kelo_proc_dev::max_services, kelo_proc_dev::max_definition_bytes,
    kelo_proc_dev::max_state_bytes, kelo_proc_dev::default_action_log_max_bytes,
    kelo_proc_dev::max_held_line_bytes / 1024, kelo_proc_dev::held_line_wait.count(),
    kelo_proc_dev::max_state_file_bytes, kelo_proc_dev::state_format_version,
    kelo_proc_dev::journal_compaction_floor_bytes);

// The option's whole check, so that the message is one short line whatever
// was typed.
CLI::Validator duration_ms() {
  // CLI11 takes an empty string as valid and any other as the error to show. The text itself is
  // left as typed, and main parses it again after the command line has been read.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        // The same parser that main uses later, so a text that passes here cannot fail there.
        if (kelo_proc_dev::parse_duration_ms(text))
          return {};
        return fmt::format("expected a whole number of milliseconds from 1 to {}",
                           kelo_proc_dev::max_duration_ms);
      },
      fmt::format("MS:1..{}", kelo_proc_dev::max_duration_ms));
}

CLI::Validator log_max_bytes() {
  // Works like duration_ms but lets 0 through, which stands for never moving the file.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (kelo_proc_dev::parse_log_max_bytes(text))
          return {};
        return fmt::format("expected a whole number of bytes from 0 (never) to {}",
                           kelo_proc_dev::max_action_log_max_bytes);
      },
      "BYTES");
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

// Runs as one of three things: a keeper, a status query or the server. The keeper is recognised by
// its first argument alone, before CLI11 sees the command line, and its errors are not caught by
// the handler below. Bad usage ends with 2 and a failed start with 1; otherwise the status is what
// the chosen part returns.
int main(int argc, char** argv) {
  // A keeper reads no option and logs nothing: it is the manager's own
  // helper, started for each action.
  if (argc > 1 && std::string_view(argv[1]) == kelo_proc_dev::keeper_flag)
    return kelo_proc_dev::run_keeper(argc, argv);
  try {
    CLI::App app{description, "kelo_proc_dev"};
    // Worked out before parsing, so that it is both the value used without --socket and the
    // default that the help shows.
    std::string socket_path =
        kelo_proc_sdk::default_socket_path(kelo_proc_sdk::process_environment);
    std::string log_dir;
    std::string log_file;
    std::string status_name;
    bool verbose = false;
    bool no_state = false;
    // Kept as text until parsing is over, so that the validator judges exactly what was typed and
    // words the message itself. The default is not typed and must lie within the limits on its
    // own, since it is parsed below like any other value.
    std::string request_timeout_ms =
        fmt::format_int(kelo_proc_dev::default_request_timeout_ms).str();
    std::string action_log_max_bytes =
        fmt::format_int(kelo_proc_dev::default_action_log_max_bytes).str();
    // The option is kept because its count tells a path that was typed from the default, which the
    // string alone cannot.
    const auto* socket_option =
        app.add_option("--socket", socket_path, "Socket to listen on")->capture_default_str();
    app.add_option("--log-dir", log_dir,
                   "Directory of the actions' log files [default: logs beside the socket]");
    app.add_option("--request-timeout-ms", request_timeout_ms,
                   "Time a connection has to deliver its whole request")
        ->check(duration_ms())
        ->capture_default_str();
    app.add_option("--action-log-max-bytes", action_log_max_bytes,
                   "Size at which an action's log file is moved aside to .1 (.2, .3 kept), "
                   "between two lines; 0: never")
        ->check(log_max_bytes())
        ->capture_default_str();
    app.add_flag("--no-state", no_state,
                 "Keep no state: read no snapshot or journal at start-up, write none (tests, "
                 "throw-away runs)");
    app.add_option("--log-file", log_file,
                   "Append its own log lines to this file (moved aside to .1, .2, .3 at 10 MiB) "
                   "instead of standard output");
    // The name may be left out. The option's count then says that a query was asked for, and an
    // empty status_name that it is about every service.
    const auto* status =
        app.add_option("--status", status_name,
                       "Print each service's state and pids (or NAME's only) and exit: 0 running, "
                       "3 not running, 4 no such service")
            ->expected(0, 1)
            ->type_name("[NAME]");
    app.add_flag("-v,--verbose", verbose, "Log debug lines too");
    // The two literals are joined at compile time, so KELO_ORV_VERSION has to be defined as a
    // quoted string.
    app.set_version_flag("-V,--version", "kelo_proc_dev " KELO_ORV_VERSION, "Print version");
    try {
      // CLI11 throws for --help and --version as well as for bad usage, and app.exit prints the
      // matching text. This needs a handler of its own: the outer one would log the help request
      // as an error and return 1.
      app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
      // Help and version are success; a usage error ends with 2, as kelo_orv's does.
      return app.exit(e) == 0 ? 0 : 2;
    }
    // Comes before logging is set up and before the variables of the service manager are taken,
    // because a query only talks to a manager that already runs. It uses the path from --socket or
    // the default, not an inherited socket.
    if (status->count() > 0) {
      return kelo_proc_dev::run_status_query(
          socket_path, status_name.empty() ? std::nullopt : std::optional(status_name));
    }

    if (auto logging = kelo_proc_dev::init_logging(
            verbose ? spdlog::level::debug : spdlog::level::info,
            log_file.empty() ? std::nullopt : std::optional<std::filesystem::path>(log_file),
            kelo_proc_sdk::process_environment);
        !logging) {
      // Printed directly, since the logger that would carry the message is the very thing that
      // could not be set up.
      fmt::print(stderr, "kelo_proc_dev: {}\n", logging.error());
      return 1;
    }
    // The effective user counts, as it decides what the started programs may do. This is a warning
    // only; the start goes on.
    if (::geteuid() == 0) {
      spdlog::warn(
          "running as root: every program it starts runs as root too; run it as the user who "
          "owns the product");
    }
    kelo_proc_dev::ServerOptions options;
    // Taken whatever comes of them: a socket left for this process is not
    // for the programs it starts.
    const auto listen_pid = take_variable("LISTEN_PID");
    // Both are taken before either is judged, so an error in one does not leave the other in the
    // environment.
    const auto listen_fds = take_variable("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    // The pid goes along because LISTEN_PID names the process that the sockets are meant for; the
    // variables may have been inherited from a parent that was the real receiver.
    auto inherited = kelo_proc_dev::inherited_socket(listen_pid, listen_fds, ::getpid());
    // Two levels are told apart here: a failed result ends the start, while a good result that
    // holds no socket means that the server has to make its own.
    if (!inherited) {
      spdlog::error("{}", inherited.error());
      return 1;
    }
    if (*inherited) {
      // The socket's own path wins: lock, state file and logs go beside the
      // socket that clients reach.
      if (socket_option->count() > 0 && (*inherited)->path != socket_path) {
        // Said only for a --socket that was typed and differs. A default that differs is replaced
        // without a word, as nobody asked for it.
        spdlog::warn("--socket {} is not the socket passed by the service manager; serving {}",
                     socket_path, (*inherited)->path.string());
      }
      // Has to come before the move in the next statement, which may leave the path empty.
      socket_path = (*inherited)->path.string();
      options.inherited_socket = std::move(**inherited);
    }
    // Set only now that the path is final, since the log directory and the state file below are
    // derived from it.
    options.socket_path = socket_path;
    // With the socket at /run/demo/rpc.sock and no --log-dir, the logs go to /run/demo/logs.
    options.log_dir = log_dir.empty() ? options.socket_path.parent_path() / "logs"
                                      : std::filesystem::path(log_dir);
    // Dereferenced without a check: a typed value has passed duration_ms, which uses this same
    // parser, and the default must be within its range. If the validator and this call ever use
    // different rules, an empty optional would be dereferenced here.
    options.request_timeout =
        std::chrono::milliseconds(*kelo_proc_dev::parse_duration_ms(request_timeout_ms));
    // Rests on log_max_bytes in the same way; 0 is a valid result here and must not be taken for a
    // missing value.
    options.action_log_max_bytes = *kelo_proc_dev::parse_log_max_bytes(action_log_max_bytes);
    // With --no-state the member stays unset, which is how the server learns that it has nothing
    // to read or write.
    if (!no_state)
      options.state_file = kelo_proc_dev::default_state_file(options.socket_path);
    // Taken out of the environment before the server runs and so before it starts an action;
    // otherwise an action could report to the service manager in this process's place.
    options.notify_socket = take_variable("NOTIFY_SOCKET");
    // Its result becomes the exit status.
    return kelo_proc_dev::run_server(options);
  } catch (const std::exception& e) {
    // Catches what was thrown during set-up or by the server. Before init_logging has run, this
    // line goes to spdlog's own default logger, so it appears on standard output even when
    // --log-file was given.
    spdlog::error("kelo_proc_dev: {}", e.what());
    return 1;
  }
}
