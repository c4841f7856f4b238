#include "http_reader.hpp"
#include <kelo_testing/fake_peer.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace kelo_testing {
namespace {

using detail::parse_whole;

// Reads errno, so it must be called directly after the failing call.
[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

enum class Wait { readable, timeout, stopped };

// Waits for `fd` to become readable (fd -1: only for the time or the stop).
Wait wait_for_input(int fd, int wake, int timeout_ms) {
  pollfd fds[2] = {{wake, POLLIN, 0}, {fd, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, fd < 0 ? 1 : 2, timeout_ms);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return Wait::timeout;
    // Stop is checked before fd, so it wins when both are ready. Any event on fd counts as
    // readable, a hang-up included, so that recv() gets to report the end of file.
    if (fds[0].revents != 0)
      return Wait::stopped;
    return Wait::readable;
  }
}

// Listens on `fd`, as `uid` when one is given: a child that takes on that
// user calls listen, and the socket keeps its credentials for good, so the
// peer's clients see that user while this process serves them.
void listen_as(int fd, std::optional<unsigned> uid) {
  if (!uid) {
    if (::listen(fd, SOMAXCONN) != 0)
      throw_errno("listen");
    return;
  }
  const pid_t child = ::fork();
  if (child < 0)
    throw_errno("fork");
  if (child == 0) {
    // Only system calls between fork and _exit: the parent has threads.
    const bool ok = ::setresgid(*uid, *uid, *uid) == 0 && ::setresuid(*uid, *uid, *uid) == 0 &&
                    ::listen(fd, SOMAXCONN) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR)
      throw_errno("waitpid");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::system_error(EPERM, std::generic_category(), "listen as another user");
}

}  // namespace

struct FakePeer::State : std::enable_shared_from_this<State> {
  struct Connection {
    // Filled by the connection's thread without the lock; others may read it only after seeing
    // ended set under the mutex.
    ConnectionRecord record;
    bool ended = false;
  };

  std::string path;
  Handler handler;
  PeerOptions options;
  int listener = -1;
  int wake[2] = {-1, -1};  // written once by stop(); every wait also watches wake[0]
  std::thread acceptor;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::shared_ptr<Connection>> connections;
  std::size_t accepted = 0;
  std::size_t active = 0;
  bool stopping = false;

  void accept_loop() {
    for (;;) {
      if (wait_for_input(listener, wake[0], -1) != Wait::readable)
        return;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        continue;
      auto connection = std::make_shared<Connection>();
      {
        std::lock_guard lock(mutex);
        // Counted before the thread starts, so once the acceptor is joined stop() cannot miss a
        // connection that has yet to run.
        ++accepted;
        ++active;
        if (options.keep_records)
          connections.push_back(connection);
      }
      // The shared pointer keeps the state alive until the thread has released the mutex, as
      // stop() may return and the FakePeer go as soon as active is zero.
      std::thread([self = shared_from_this(), fd, connection] {
        self->serve(fd, connection->record);
        ::close(fd);
        std::lock_guard lock(self->mutex);
        connection->ended = true;
        --self->active;
        self->changed.notify_all();
      }).detach();
    }
  }

  ~State() {
    for (const int fd : {listener, wake[0], wake[1]}) {
      if (fd >= 0)
        ::close(fd);
    }
  }

  // Appends what the client sends to `sink`; false at its end of file, an
  // error or a stop.
  bool read_some(int fd, ConnectionRecord& record, std::string& sink) {
    if (wait_for_input(fd, wake[0], -1) != Wait::readable)
      return false;
    char buffer[16384];
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0)
      record.client_eof = true;
    if (n <= 0)
      return false;
    sink.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  // True when the script ended the connection itself.
  bool run(int fd, const Script& script) {
    for (const auto& step : script.steps) {
      if (const auto* send = std::get_if<Script::Send>(&step)) {
        std::string_view rest = send->bytes;
        while (!rest.empty()) {
          // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE, which
          // by default would kill the test process.
          const auto n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (n < 0 && errno == EINTR)
            continue;
          if (n < 0)
            return true;
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
      } else if (const auto* pause = std::get_if<Script::Pause>(&step)) {
        if (wait_for_input(-1, wake[0], static_cast<int>(pause->duration.count())) ==
            Wait::stopped) {
          return true;
        }
      } else if (std::holds_alternative<Script::Close>(step)) {
        return true;
      } else if (std::holds_alternative<Script::Reset>(step)) {
        wait_for_input(fd, wake[0], 1000);
        const linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        return true;
      } else if (std::holds_alternative<Script::Hang>(step)) {
        wait_for_input(-1, wake[0], -1);
        return true;
      } else if (const auto* flood = std::get_if<Script::Flood>(&step)) {
        // Non-blocking, so that a client that stops reading cannot hold the
        // peer's stop; a second's wait for room each time at most.
        const std::string_view piece = flood->piece;
        // The next send resumes at offset `at` in the piece: with 5 bytes and `at` 3, sending 2
        // gives (3 + 2) % 5 = 0, a fresh start. The zero-timeout wait only checks for a stop.
        for (std::size_t at = 0;
             !piece.empty() && wait_for_input(-1, wake[0], 0) == Wait::timeout;) {
          const auto n =
              ::send(fd, piece.data() + at, piece.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
          if (n >= 0) {
            at = (at + static_cast<std::size_t>(n)) % piece.size();
          } else {
            pollfd room{fd, POLLOUT, 0};
            ::poll(&room, 1, 1000);
          }
        }
        return true;
      }
    }
    return false;
  }

  void serve(int fd, ConnectionRecord& record) {
    if (run(fd, options.on_accept))
      return;
    // Without records the bytes go to a buffer that is cleared once the
    // request is whole.
    std::string scratch;
    auto& data = options.keep_records ? record.received : scratch;
    std::optional<HttpRequest> request;
    while (!(request = parse_whole(data))) {
      if (!read_some(fd, record, data))
        return;
    }
    scratch.clear();
    Script script;
    // An exception leaving a detached thread would terminate the test process, so it becomes a 500
    // whose body is the message.
    try {
      script = handler(*request);
    } catch (const std::exception& e) {
      script = Script::respond(500, e.what());
    }
    record.request = std::move(request);
    if (run(fd, script))
      return;
    // Keeps reading so that later bytes and the client's end of file still reach the record;
    // further requests get no answer.
    while (read_some(fd, record, data)) {
      scratch.clear();
    }
  }
};

FakePeer::FakePeer(std::string socket_path, Handler handler, PeerOptions options)
    : state_(std::make_shared<State>()) {
  auto& s = *state_;
  s.path = std::move(socket_path);
  s.handler = std::move(handler);
  s.options = std::move(options);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (s.path.size() >= sizeof address.sun_path) {
    throw std::system_error(ENAMETOOLONG, std::generic_category(), "fake peer socket path");
  }
  std::memcpy(address.sun_path, s.path.c_str(), s.path.size() + 1);
  if (::pipe2(s.wake, O_CLOEXEC) != 0)
    throw_errno("pipe2");
  s.listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.listener < 0)
    throw_errno("socket");
  ::unlink(s.path.c_str());
  if (::bind(s.listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw_errno("bind");
  }
  listen_as(s.listener, s.options.listen_as);
  s.acceptor = std::thread([&s] { s.accept_loop(); });
}

FakePeer::~FakePeer() {
  stop();
}

const std::string& FakePeer::socket_path() const {
  return state_->path;
}

void FakePeer::stop() {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopping)
      return;
    s.stopping = true;
  }
  if (s.wake[1] >= 0) {
    const char byte = 0;
    // The byte is never read, so the pipe stays readable and wakes every waiter, present and
    // future.
    [[maybe_unused]] const auto n = ::write(s.wake[1], &byte, 1);
  }
  if (s.acceptor.joinable())
    s.acceptor.join();
  {
    // No new connection can start once the acceptor is joined, so active only falls from here.
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&s] { return s.active == 0; });
  }
  // Connections still waiting in the backlog see the listener go.
  if (s.listener >= 0) {
    ::close(s.listener);
    s.listener = -1;
    ::unlink(s.path.c_str());
  }
  // The wake pipe closes with the state, once the last connection thread has
  // let go of it.
}

std::vector<ConnectionRecord> FakePeer::wait_for(std::size_t count,
                                                 std::chrono::milliseconds timeout) const {
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  const auto ended = [&s] {
    return static_cast<std::size_t>(std::ranges::count_if(
        s.connections, [](const auto& connection) { return connection->ended; }));
  };
  // On a timeout, whatever has ended by then is returned. With keep_records off the list stays
  // empty, so a count above zero waits out the whole timeout.
  s.changed.wait_for(lock, timeout, [&] { return ended() >= count; });
  std::vector<ConnectionRecord> records;
  for (const auto& connection : s.connections) {
    if (connection->ended)
      records.push_back(connection->record);
  }
  return records;
}

std::size_t FakePeer::accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

}  // namespace kelo_testing
