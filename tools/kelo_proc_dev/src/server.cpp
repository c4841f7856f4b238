#include <kelo_proc_dev/listener.hpp>
#include <kelo_proc_dev/manager.hpp>
#include <kelo_proc_dev/open_files.hpp>
#include <kelo_proc_dev/readiness.hpp>
#include <kelo_proc_dev/rpc.hpp>
#include <kelo_proc_dev/server.hpp>
#include <kelo_proc_dev/session.hpp>
#include <kelo_proc_dev/signal_names.hpp>
#include <kelo_proc_dev/state_directory.hpp>
#include <kelo_proc_dev/state_file.hpp>
#include <kelo_proc_dev/supervisor.hpp>
#include <kelo_proc_dev/trusted_files.hpp>
#include <openrpc/error_text.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <sstream>
#include <utility>

namespace kelo_proc_dev {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using local = asio::local::stream_protocol;
using namespace std::chrono_literals;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// How often the status shown by a service manager is brought up to date.
constexpr auto status_period = 1s;
// A manager that cannot serve the socket it was handed answers the clients
// that made the service manager start it until none has come for this long
// (a client's probe and its request come together), or this long in all.
constexpr auto refusal_quiet_period = 250ms;
constexpr auto refusal_longest = 5s;
// How often the socket's path is looked at: a program that binds a socket
// of its own there takes every new client away, and the operator should
// hear of it before wondering where the manager went.
constexpr auto socket_path_period = 1s;

bool peer_is_owner(local::socket& socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return false;
  }
  if (credentials.uid == ::geteuid())
    return true;
  spdlog::warn("refused a connection from uid {} (pid {}): only uid {} may use this manager",
               credentials.uid, credentials.pid, ::geteuid());
  return false;
}

// Serves one accepted connection whose peer is the manager's own user; any
// other gets a 403 before a byte of theirs is read.
asio::awaitable<void> serve_connection(local::socket socket, RpcHandler handler,
                                       std::chrono::milliseconds request_timeout) {
  if (!peer_is_owner(socket)) {
    const auto forbidden = refusal(http::status::forbidden, "forbidden: this manager is not yours");
    co_await http::async_write(socket, forbidden, use_tuple);
    boost::system::error_code ignored;
    socket.shutdown(local::socket::shutdown_both, ignored);
    co_return;
  }
  // Named, not a temporary in the co_await: g++ 12 may end such a
  // temporary's life too early.
  beast::basic_stream<local> stream(std::move(socket));
  co_await serve_session(std::move(stream), std::move(handler), request_timeout);
}

// The connections being served, counted by the accept loop and by each
// connection's end, all on the one thread.
struct ConnectionCount {
  std::size_t open = 0;
  std::size_t cap = 0;
  // The warning of a burst is logged once, until the count is below the cap.
  bool refusing = false;
};

// Answered at once, without a read: a full manager does not make a client
// wait for a turn that may never come. The response fits in an empty
// socket's buffer, so the write never waits either.
void refuse_at_capacity(local::socket& socket, ConnectionCount& count) {
  static const std::string response = [] {
    std::ostringstream out;
    out << refusal(http::status::service_unavailable,
                   "service unavailable: the manager serves as many connections as it can; try "
                   "again later");
    return std::move(out).str();
  }();
  (void)::send(socket.native_handle(), response.data(), response.size(),
               MSG_DONTWAIT | MSG_NOSIGNAL);
  boost::system::error_code ignored;
  socket.close(ignored);
  if (!std::exchange(count.refusing, true)) {
    spdlog::warn("refusing new connections: {} are open, the most it serves at once", count.open);
  }
}

asio::awaitable<void> accept_loop(Listener& listener, RpcHandler handler,
                                  std::chrono::milliseconds request_timeout,
                                  std::size_t connection_cap) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  // Shared with the connections, which may outlive the loop.
  const auto count = std::make_shared<ConnectionCount>();
  count->cap = connection_cap;
  for (;;) {
    auto [ec, socket] = co_await listener.accept();
    if (ec == asio::error::operation_aborted)
      co_return;
    if (ec) {
      // Out of descriptors and the like: say so, breathe, and go on.
      spdlog::error("accept failed: {}", ec.message());
      pause.expires_after(100ms);
      co_await pause.async_wait(use_tuple);
      if (!listener.accepting())
        co_return;
      continue;
    }
    if (count->open >= count->cap) {
      refuse_at_capacity(socket, *count);
      continue;
    }
    ++count->open;
    asio::co_spawn(executor, serve_connection(std::move(socket), handler, request_timeout),
                   [count](const std::exception_ptr& failure) {
                     if (--count->open < count->cap)
                       count->refusing = false;
                     if (!failure)
                       return;
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       spdlog::error("connection ended by an error: {}", e.what());
                     } catch (...) {
                       spdlog::error("connection ended by an unknown error");
                     }
                   });
  }
}

// Says once, as an error, that the socket's path names the listener's
// socket no more: the manager still runs every service, and nothing but a
// signal reaches it now.
asio::awaitable<void> watch_socket_path(const Listener& listener) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(socket_path_period);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec || !listener.accepting())
      co_return;
    const auto state = listener.socket_path_state();
    if (state == SocketPathState::ours)
      continue;
    const auto pid = ::getpid();
    spdlog::error(
        "the socket path {0} {1}: no new client reaches this manager (pid {2}), which still runs "
        "its services; stop it (kill {2}), then start it again, or restart the socket unit "
        "(systemctl --user restart kelo_proc_dev.socket) if that is what took the path",
        listener.socket_path().string(),
        state == SocketPathState::missing ? "was removed" : "names another socket now", pid);
    co_return;
  }
}

asio::awaitable<void> reap_children(asio::signal_set& sigchld, Supervisor& supervisor) {
  for (;;) {
    supervisor.reap();
    auto [ec, signal] = co_await sigchld.async_wait(use_tuple);
    if (ec)
      co_return;
  }
}

asio::awaitable<void> shut_down_on_signal(asio::signal_set& stop_signals, Listener& listener,
                                          Manager& manager, Supervisor& supervisor,
                                          const Notifier& notifier, asio::io_context& io,
                                          int& exit_status) {
  auto [ec, signal] = co_await stop_signals.async_wait(use_tuple);
  if (ec)
    co_return;
  spdlog::info("received {}; stopping every service", signal_name(signal));
  notify(notifier, "STOPPING=1\nSTATUS=stopping every service");
  // Connections opened before go on being read, and each request on them
  // is refused from now on.
  manager.begin_shutdown("received " + signal_name(signal));
  listener.stop_accepting();
  // A second signal means "now": no waiting for the stop time limits.
  stop_signals.async_wait([&supervisor](boost::system::error_code error, int again) {
    if (error)
      return;
    spdlog::warn("received {} again; killing what still runs", signal_name(again));
    supervisor.kill_all();
  });
  if (!co_await supervisor.shut_down())
    exit_status = 1;
  // Nothing an action started outlives the manager, also what a killed
  // keeper left behind.
  if (!co_await supervisor.end_strays(shutdown_grace)) {
    exit_status = 1;
    spdlog::error("processes that came to kelo_proc_dev still ran {} ms after their SIGKILL",
                  shutdown_grace.count());
  }
  if (auto released = listener.release(); !released) {
    exit_status = 1;
    spdlog::error("kelo_proc_dev ended, leaving behind what it could not remove: {}",
                  released.error());
  } else {
    spdlog::info("kelo_proc_dev stopped");
  }
  io.stop();
}

// The manager's state from its file, taken into `manager`, or why not.
boost::system::result<void, std::string> restore_state(StateFile& file, Manager& manager) {
  file.remove_leftover();
  auto state = file.load();
  if (!state)
    return state.error();
  const auto actions = state->actions.size();
  const auto services = state->services.size();
  if (auto restored = manager.restore(std::move(*state)); !restored)
    return restored.error();
  spdlog::info("state kept in {} (actions: {}, services: {})", file.path().string(), actions,
               services);
  return {};
}

// The state moved from where an earlier version kept it, if it is there,
// then restored; or the whole reason why not, with what to do.
boost::system::result<void, std::string> move_then_restore(const ServerOptions& options,
                                                           FileOps& ops, int state_directory,
                                                           StateFile& file, Manager& manager) {
  if (options.old_state_file) {
    // Trusted already: the listener holds the socket's lock in it.
    const auto& old_file = *options.old_state_file;
    auto old_directory = open_private_directory(
        old_file.has_parent_path() ? old_file.parent_path() : ".", socket_directory_role);
    if (!old_directory)
      return old_directory.error();
    if (auto moved =
            move_old_state(old_directory->get(), old_file, ops, state_directory, file.path());
        !moved)
      return moved.error();
  }
  if (auto restored = restore_state(file, manager); !restored) {
    return fmt::format(
        "cannot use the state file {}: {}; it is left as it is: repair it, or move it away "
        "to start afresh (or run with --no-state), then start kelo_proc_dev again",
        file.path().string(), restored.error());
  }
  return {};
}

// nohup, or a parent that wants the manager to outlive its terminal, ignores
// SIGHUP before the start; handling it would undo that.
bool hangup_ignored() {
  struct sigaction current {};
  return ::sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Every call refused with the same reason: this manager ends at once.
class RefuseEveryCall final : public RpcMethods {
 public:
  explicit RefuseEveryCall(std::string reason) : reason_(std::move(reason)) {}
  MethodResult call(std::string_view, const boost::json::value&) override {
    return RpcFailure{rpc_code::manager_stopping, reason_};
  }

 private:
  std::string reason_;
};

asio::awaitable<void> refuse_until_quiet(local::acceptor& acceptor, RpcHandler handler,
                                         std::chrono::milliseconds request_timeout) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer quiet(executor);
  const auto end = std::chrono::steady_clock::now() + refusal_longest;
  for (;;) {
    quiet.expires_at(std::min(std::chrono::steady_clock::now() + refusal_quiet_period, end));
    quiet.async_wait([&acceptor](boost::system::error_code ec) {
      if (!ec)
        acceptor.cancel(ec);
    });
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    quiet.cancel();
    if (ec)
      co_return;
    asio::co_spawn(executor, serve_connection(std::move(socket), handler, request_timeout),
                   asio::detached);
  }
}

// The service manager started this one for a client's connection, and
// starts it again while one waits unanswered: each waiting client gets the
// reason as its answer instead, and so comes to know what to do.
void answer_waiting_clients(const InheritedSocket& socket, const std::string& reason,
                            std::chrono::milliseconds request_timeout) {
  asio::io_context io(1);
  local::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.assign(local{}, socket.fd, ec);
  if (ec)
    return;
  RefuseEveryCall refusal(reason);
  RpcHandler handler = [&refusal](std::string_view body) { return handle_rpc(body, refusal); };
  asio::co_spawn(io, refuse_until_quiet(acceptor, handler, request_timeout), asio::detached);
  io.run_for(refusal_longest + request_timeout);
  // The descriptor stays the service manager's.
  [[maybe_unused]] const int kept = acceptor.release(ec);
}

Notifier notifier_for(const std::optional<std::string>& notify_socket) {
  auto notifier = Notifier::for_socket(notify_socket);
  if (notifier)
    return std::move(*notifier);
  spdlog::warn("{}; readiness is not reported", notifier.error());
  return Notifier();
}

}  // namespace

int run_server(const ServerOptions& options) {
  // Before anything is opened: the descriptors it may hold, and the limit
  // its keepers and actions get back.
  const OpenFileLimits open_files = raise_open_file_limit();
  spdlog::debug("open-file limit {} (started with {}): serving at most {} connections at once",
                open_files.raised, open_files.inherited.rlim_cur,
                connection_cap(open_files.raised));
  asio::io_context io(1);
  // Registered before anything is spawned, so no child's end goes unseen.
  asio::signal_set sigchld(io, SIGCHLD);
  // A closing terminal (SIGHUP) stops the services in order, like SIGTERM.
  asio::signal_set stop_signals(io, SIGINT, SIGTERM);
  if (hangup_ignored())
    spdlog::info("SIGHUP was ignored when it started; it stays ignored");
  else
    stop_signals.add(SIGHUP);
  const Notifier notifier = notifier_for(options.notify_socket);
  std::signal(SIGPIPE, SIG_IGN);
  // Descendants whose parent ends are handed to the manager rather than to
  // init, so that it can reap them and stop them with their action.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    spdlog::error("cannot become the child subreaper: {}", openrpc::errno_text());
    return 1;
  }

  auto listener = options.inherited_socket ? Listener::adopt(io, *options.inherited_socket)
                                           : Listener::claim(io, options.socket_path);
  if (!listener) {
    spdlog::error("{}", listener.error().message);
    if (listener.error().taken && options.inherited_socket)
      answer_waiting_clients(*options.inherited_socket, listener.error().message,
                             options.request_timeout);
    return listener.error().taken ? socket_taken_status : 1;
  }
  // The state directory first: the log directory is usually inside it, and
  // a refusal should name the directory at fault.
  std::optional<UniqueFd> state_directory;
  if (options.state_file) {
    auto opened = open_private_directory(
        options.state_file->has_parent_path() ? options.state_file->parent_path() : ".",
        state_directory_role);
    if (!opened) {
      spdlog::error("{}", opened.error());
      return 1;
    }
    state_directory = std::move(*opened);
  }
  auto log_directory = open_private_directory(options.log_dir, log_directory_role);
  if (!log_directory) {
    spdlog::error("{}", log_directory.error());
    return 1;
  }
  const int state_fd = state_directory ? state_directory->get() : AT_FDCWD;

  // Keepers are this very executable, whatever has become of its file.
  PosixProcessControl control(io.get_executor(), log_directory->get(), "/proc/self/exe",
                              options.action_log_max_bytes, open_files.inherited);
  Supervisor supervisor(io.get_executor(), control, options.log_dir);
  control.on_report([&supervisor] { supervisor.reap(); });
  PosixFileOps file_ops(state_fd);
  std::optional<StateFile> state_file;
  if (options.state_file)
    state_file.emplace(*options.state_file, file_ops, state_fd);
  Manager manager(supervisor, state_file ? &*state_file : nullptr);
  if (state_file) {
    if (auto restored = move_then_restore(options, file_ops, state_fd, *state_file, manager);
        !restored) {
      // Nothing is discarded silently: the file stays for its owner to see,
      // and the manager stays up to tell every client why it takes no work
      // (exiting would only have a service manager start it again and again).
      spdlog::error("{}", restored.error());
      manager.refuse_all(restored.error());
    }
  } else {
    spdlog::info("no state file (--no-state): nothing is kept across runs");
  }
  RpcHandler handler = [&manager](std::string_view body) { return handle_rpc(body, manager); };

  spdlog::info("kelo_proc_dev listening on {}{}", options.socket_path.string(),
               options.inherited_socket ? " (the socket passed by the service manager)" : "");
  spdlog::info("action logs go to {}", options.log_dir.string());
  if (manager.refusal()) {
    spdlog::warn("every request is refused until kelo_proc_dev starts with a state it can use");
  } else if (const auto restarted = manager.resume(); restarted == 1) {
    spdlog::info("started 1 service again, as it was wanted started");
  } else if (restarted > 1) {
    spdlog::info("started {} services again, as they were wanted started", restarted);
  }

  const auto rethrow = [](const std::exception_ptr& failure) {
    if (failure)
      std::rethrow_exception(failure);
  };
  asio::co_spawn(
      io,
      accept_loop(*listener, handler, options.request_timeout, connection_cap(open_files.raised)),
      rethrow);
  asio::co_spawn(io, reap_children(sigchld, supervisor), rethrow);
  asio::co_spawn(io, watch_socket_path(*listener), rethrow);
  int exit_status = 0;
  asio::co_spawn(
      io,
      shut_down_on_signal(stop_signals, *listener, manager, supervisor, notifier, io, exit_status),
      rethrow);
  // The state is restored and the socket listens: connections from here on
  // are answered, which is what a unit ordered after this one waits for.
  const auto summary = [&manager] {
    return manager.refusal() ? *manager.refusal() : status_summary(manager.list());
  };
  std::string status = summary();
  notify(notifier, "READY=1\nSTATUS=" + status);
  asio::co_spawn(io, keep_status_current(notifier, summary, std::move(status), status_period),
                 rethrow);
  try {
    io.run();
  } catch (const std::exception& e) {
    spdlog::error("stopped by an error: {}", e.what());
    supervisor.stop_all();
    supervisor.kill_all();
    return 1;
  }
  return exit_status;
}

}  // namespace kelo_proc_dev
