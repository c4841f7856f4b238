#include <kelo_proc_dev/manager.hpp>
#include <kelo_proc_dev/rpc.hpp>
#include <kelo_proc_dev/server.hpp>
#include <kelo_proc_dev/state_file.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

namespace kelo_proc_dev {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using local = asio::local::stream_protocol;
using namespace std::chrono_literals;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Attempts at taking the lock file while others remove and re-create it.
constexpr int lock_attempts = 8;

std::string errno_text(int error) {
  return std::strerror(error);
}

void set_cloexec(int fd) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// What answers at the path: 0 when a listener accepted the probe, else the
// errno of the failed connect.
int probe(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return errno;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int error = rc == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

boost::system::result<void, std::string> make_private_directories(
    const std::filesystem::path& directory) {
  if (directory.empty())
    return {};
  std::filesystem::path partial;
  for (const auto& piece : directory) {
    partial /= piece;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return fmt::format("cannot create {}: {}", partial.string(), errno_text(errno));
    }
  }
  return {};
}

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

asio::awaitable<void> accept_loop(local::acceptor& acceptor, RpcHandler handler,
                                  std::chrono::milliseconds request_timeout) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec == asio::error::operation_aborted)
      co_return;
    if (ec) {
      // Out of descriptors and the like: say so, breathe, and go on.
      spdlog::error("accept failed: {}", ec.message());
      pause.expires_after(100ms);
      co_await pause.async_wait(use_tuple);
      if (!acceptor.is_open())
        co_return;
      continue;
    }
    set_cloexec(socket.native_handle());
    asio::co_spawn(executor, serve_connection(std::move(socket), handler, request_timeout),
                   [](const std::exception_ptr& failure) {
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

asio::awaitable<void> reap_children(asio::signal_set& sigchld, Supervisor& supervisor) {
  for (;;) {
    supervisor.reap();
    auto [ec, signal] = co_await sigchld.async_wait(use_tuple);
    if (ec)
      co_return;
  }
}

asio::awaitable<void> shut_down_on_signal(asio::signal_set& stop_signals, Listener& listener,
                                          Supervisor& supervisor,
                                          const std::filesystem::path& socket_path,
                                          asio::io_context& io, int& exit_status) {
  auto [ec, signal] = co_await stop_signals.async_wait(use_tuple);
  if (ec)
    co_return;
  spdlog::info("received SIG{}; stopping every service", sigabbrev_np(signal));
  boost::system::error_code ignored;
  listener.acceptor.close(ignored);
  // A second signal means "now": no waiting for the stop time limits.
  stop_signals.async_wait([&supervisor](boost::system::error_code error, int again) {
    if (error)
      return;
    spdlog::warn("received SIG{} again; killing what still runs", sigabbrev_np(again));
    supervisor.kill_all();
  });
  if (!co_await supervisor.shut_down())
    exit_status = 1;
  supervisor.kill_strays();
  std::filesystem::remove(socket_path, ignored);
  spdlog::info("kelo_proc_dev stopped");
  io.stop();
}

// The lock file at path, held: retried when another manager removed the
// file between our open and our lock, so that two never hold two files.
boost::system::result<int, std::string> take_lock(const std::string& path) {
  for (int attempt = 0; attempt < lock_attempts; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
      return fmt::format("cannot open {}: {}", path, errno_text(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return fmt::format("another kelo_proc_dev holds {}; not starting a second one", path);
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return fd;
    }
    ::close(fd);
  }
  return fmt::format("cannot take {}: it keeps being replaced", path);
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

}  // namespace

std::filesystem::path default_state_file(const std::filesystem::path& socket_path) {
  return socket_path.string() + ".state.json";
}

Listener::Listener(Listener&& other) noexcept
    : acceptor(std::move(other.acceptor)),
      lock_fd(std::exchange(other.lock_fd, -1)),
      lock_path(std::move(other.lock_path)) {}

Listener::~Listener() {
  if (lock_fd < 0)
    return;
  // Removed while still held: whoever opens it meanwhile sees at its check
  // that the path names another file, and starts over.
  ::unlink(lock_path.c_str());
  ::close(lock_fd);
}

boost::system::result<Listener, std::string> claim_socket(
    asio::io_context& io, const std::filesystem::path& socket_path) {
  const std::string path = socket_path.string();
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
    return fmt::format("socket path {} is empty or too long for a Unix socket", path);
  }
  if (auto made = make_private_directories(socket_path.parent_path()); !made)
    return made.error();

  // The lock settles a race between two managers starting at once; the
  // probe below catches any other program that serves the socket.
  const std::string lock_path = path + ".lock";
  const auto lock_fd = take_lock(lock_path);
  if (!lock_fd)
    return lock_fd.error();
  local::acceptor acceptor(io);
  Listener listener(std::move(acceptor), *lock_fd, lock_path);

  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      return fmt::format("{} exists and is not a socket; not touching it", path);
    }
    const int answered = probe(socket_path);
    if (answered == 0) {
      return fmt::format("another process manager answers on {}; not starting a second one", path);
    }
    if (answered != ECONNREFUSED) {
      return fmt::format("cannot probe {}: {}", path, errno_text(answered));
    }
    if (::unlink(path.c_str()) != 0) {
      return fmt::format("cannot remove the stale socket {}: {}", path, errno_text(errno));
    }
    spdlog::info("removed the stale socket {}", path);
  } else if (errno != ENOENT) {
    return fmt::format("cannot look at {}: {}", path, errno_text(errno));
  }

  boost::system::error_code ec;
  listener.acceptor.open(local{}, ec);
  if (ec)
    return fmt::format("cannot create a socket: {}", ec.message());
  set_cloexec(listener.acceptor.native_handle());
  // Bind under a umask that leaves the socket to its owner from the start.
  const mode_t old_mask = ::umask(0177);
  listener.acceptor.bind(local::endpoint(path), ec);
  ::umask(old_mask);
  if (ec)
    return fmt::format("cannot bind {}: {}", path, ec.message());
  ::chmod(path.c_str(), 0600);
  listener.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return fmt::format("cannot listen on {}: {}", path, ec.message());
  return listener;
}

asio::awaitable<void> serve_connection(local::socket socket, RpcHandler handler,
                                       std::chrono::milliseconds request_timeout) {
  if (!peer_is_owner(socket)) {
    const auto refusal = plain(http::status::forbidden, "forbidden: this manager is not yours");
    co_await http::async_write(socket, refusal, use_tuple);
    boost::system::error_code ignored;
    socket.shutdown(local::socket::shutdown_both, ignored);
    co_return;
  }
  beast::basic_stream<local> stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(max_body_bytes);
    stream.expires_after(request_timeout);
    auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (read_error == beast::error::timeout) {
      // The stream has closed the connection already; nothing to answer on.
      spdlog::warn("closed a connection that sent no whole request within {} ms",
                   request_timeout.count());
      co_return;
    }
    if (read_error) {
      if (auto reply = respond_to_read_error(read_error)) {
        stream.expires_after(request_timeout);
        co_await http::async_write(stream, *reply, use_tuple);
      }
      break;
    }
    auto reply = respond(parser.get(), handler);
    stream.expires_after(request_timeout);
    auto [write_error, written] = co_await http::async_write(stream, reply, use_tuple);
    if (write_error || !reply.keep_alive())
      break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(local::socket::shutdown_send, ignored);
}

int run_server(const ServerOptions& options) {
  asio::io_context io(1);
  // Registered before anything is spawned, so no child's end goes unseen.
  asio::signal_set sigchld(io, SIGCHLD);
  // A closing terminal (SIGHUP) stops the services in order, like SIGTERM.
  asio::signal_set stop_signals(io, SIGINT, SIGTERM, SIGHUP);
  std::signal(SIGPIPE, SIG_IGN);
  // Descendants whose parent ends are handed to the manager rather than to
  // init, so that it can reap them and stop them with their action.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    spdlog::error("cannot become the child subreaper: {}", errno_text(errno));
    return 1;
  }

  auto listener = claim_socket(io, options.socket_path);
  if (!listener) {
    spdlog::error("{}", listener.error());
    return 1;
  }
  if (auto made = make_private_directories(options.log_dir); !made) {
    spdlog::error("{}", made.error());
    std::filesystem::remove(options.socket_path);
    return 1;
  }

  PosixProcessControl control;
  Supervisor supervisor(io.get_executor(), control, options.log_dir);
  PosixFileOps file_ops;
  std::optional<StateFile> state_file;
  if (options.state_file)
    state_file.emplace(*options.state_file, file_ops);
  Manager manager(supervisor, state_file ? &*state_file : nullptr);
  if (state_file) {
    if (auto restored = restore_state(*state_file, manager); !restored) {
      // Nothing is discarded silently: the file stays for its owner to see.
      spdlog::error(
          "cannot use the state file {}: {}; it is left as it is: repair it, or move it away "
          "to start afresh (or run with --no-state)",
          state_file->path().string(), restored.error());
      std::filesystem::remove(options.socket_path);
      return 1;
    }
  } else {
    spdlog::info("no state file (--no-state): nothing is kept across runs");
  }
  RpcHandler handler = [&manager](std::string_view body) { return handle_rpc(body, manager); };

  spdlog::info("kelo_proc_dev listening on {}", options.socket_path.string());
  spdlog::info("action logs go to {}", options.log_dir.string());
  if (const auto restarted = manager.resume(); restarted > 0)
    spdlog::info("started {} services again, as they were wanted started", restarted);

  const auto rethrow = [](const std::exception_ptr& failure) {
    if (failure)
      std::rethrow_exception(failure);
  };
  asio::co_spawn(io, accept_loop(listener->acceptor, handler, options.request_timeout), rethrow);
  asio::co_spawn(io, reap_children(sigchld, supervisor), rethrow);
  int exit_status = 0;
  asio::co_spawn(io,
                 shut_down_on_signal(stop_signals, *listener, supervisor, options.socket_path, io,
                                     exit_status),
                 rethrow);
  try {
    io.run();
  } catch (const std::exception& e) {
    spdlog::error("stopped by an error: {}", e.what());
    supervisor.stop_all();
    supervisor.kill_all();
    std::filesystem::remove(options.socket_path);
    return 1;
  }
  return exit_status;
}

}  // namespace kelo_proc_dev
