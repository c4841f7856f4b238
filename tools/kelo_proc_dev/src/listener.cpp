#include <kelo_proc_dev/listener.hpp>
#include <kelo_proc_dev/trusted_files.hpp>
#include <openrpc/error_text.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

namespace kelo_proc_dev {
namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

// Attempts at taking the lock file while others remove and re-create it.
constexpr int lock_attempts = 8;

// Adds the flag to those already set, so that the descriptor closes on exec instead of leaking
// into a started program.
void set_cloexec(int fd) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

std::string lock_path_of(const std::filesystem::path& socket_path) {
  return socket_path.string() + ".lock";
}

std::string name_in_directory(const std::filesystem::path& path) {
  return path.filename().string();
}

// What answers at the path: no error when a listener accepted the probe,
// with the pid that created that listener, else the errno of the failed
// connect.
struct ProbeAnswer {
  int error = 0;
  std::optional<long> listener_pid;
};

ProbeAnswer probe(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return {errno, std::nullopt};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  ProbeAnswer answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    answer.error = errno;
  } else {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.pid > 0)
      answer.listener_pid = credentials.pid;
  }
  ::close(fd);
  return answer;
}

// The pid that the holder of a lock file wrote into it, if it has yet.
std::optional<long> recorded_holder(int fd) {
  char text[24] = {};
  const ssize_t size = ::pread(fd, text, sizeof text - 1, 0);
  if (size <= 0)
    return std::nullopt;
  long pid = 0;
  const auto [end, error] = std::from_chars(text, text + size, pid);
  if (error != std::errc() || end == text || pid <= 0)
    return std::nullopt;
  return pid;
}

// The holder of the lock on the file, as the kernel names it (not at all
// when it runs in another pid namespace), else as the file says.
std::optional<long> holder_of(int fd) {
  struct flock held {};
  held.l_type = F_WRLCK;
  held.l_whence = SEEK_SET;
  if (::fcntl(fd, F_GETLK, &held) == 0 && held.l_type != F_UNLCK && held.l_pid > 0)
    return held.l_pid;
  return recorded_holder(fd);
}

// Written once the lock is held, for the message of the next one to try;
// without it that message only lacks the pid.
void write_holder(int fd) {
  const std::string pid = fmt::format("{}\n", ::getpid());
  // Emptied first, so that a shorter pid leaves no tail of a longer one behind it.
  if (::ftruncate(fd, 0) != 0)
    return;
  [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
}

// A record lock on the whole file. It belongs to this process alone: a
// forked child does not inherit it, and it ends with the process however
// that ends, so a keeper that has not yet reached its exec cannot hold it
// for a manager that was killed. The price: closing any descriptor of the
// file in this process drops it, so nothing but the listener opens the lock
// file, and it only once.
bool lock_whole_file(int fd) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  return ::fcntl(fd, F_SETLK, &whole) == 0;
}

// Who came first, and what the one who came second can do about it: stop
// the first, and where a socket unit started this one, start that again
// once the path is free.
ClaimError taken_by(std::optional<long> holder, const std::string& path, bool handed) {
  const std::string pid = holder ? fmt::format(" (pid {})", *holder) : std::string();
  const std::string kill = holder ? fmt::format(" (kill {})", *holder) : std::string();
  if (handed) {
    return {fmt::format("another kelo_proc_dev{} holds {}, started by hand perhaps; not starting a "
                        "second one: stop it{}, then restart the socket unit (systemctl --user "
                        "restart kelo_proc_dev.socket)",
                        pid, path, kill),
            true};
  }
  return {fmt::format("another kelo_proc_dev{} holds {}; not starting a second one: use that one, "
                      "or stop it first{}, or choose another --socket",
                      pid, path, kill),
          true};
}

struct HeldLock {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  // Who held it before, as the file says.
  std::optional<long> previous_holder;
};

// The lock file beside the socket, held: retried when another manager
// removed the file between our open and our lock, so that two never hold
// two files.
boost::system::result<HeldLock, ClaimError> take_lock(int directory, const std::string& path,
                                                      bool handed) {
  const auto name = name_in_directory(path);
  for (int attempt = 0; attempt < lock_attempts; ++attempt) {
    auto opened = open_own_file(directory, name, {O_RDWR | O_CREAT, std::nullopt});
    if (!opened) {
      return ClaimError{
          fmt::format("cannot use the lock file {}: it {}", path, opened.error().reason)};
    }
    if (!lock_whole_file(opened->get())) {
      if (errno != EAGAIN && errno != EACCES) {
        return ClaimError{fmt::format("cannot lock {}: {}", path, openrpc::errno_text())};
      }
      return taken_by(holder_of(opened->get()), path, handed);
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(opened->get(), &held) == 0 &&
        ::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      const auto previous = recorded_holder(opened->get());
      write_holder(opened->get());
      return HeldLock{opened->release(), held.st_dev, held.st_ino, previous};
    }
  }
  return ClaimError{fmt::format("cannot take {}: it keeps being replaced", path)};
}

}  // namespace

boost::system::result<Listener, ClaimError> Listener::claim(
    asio::io_context& io, const std::filesystem::path& socket_path) {
  const std::string& path = socket_path.native();
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
    return ClaimError{fmt::format("socket path {} is empty or too long for a Unix socket", path)};
  }
  auto directory = open_private_directory(
      socket_path.has_parent_path() ? socket_path.parent_path() : ".", socket_directory_role);
  if (!directory)
    return ClaimError{directory.error()};
  // The lock settles a race between two managers starting at once; the
  // probe of a socket file already there catches any other program that
  // serves the socket.
  const auto lock = take_lock(directory->get(), lock_path_of(socket_path), false);
  if (!lock)
    return lock.error();
  Listener listener(io, socket_path, std::move(*directory), lock->fd,
                    FileId{lock->device, lock->inode});
  if (auto cleared = listener.clear_stale_socket(lock->previous_holder); !cleared)
    return cleared.error();
  if (auto bound = listener.bind_and_listen(); !bound)
    return ClaimError{bound.error()};
  return listener;
}

boost::system::result<Listener, ClaimError> Listener::adopt(asio::io_context& io,
                                                            const InheritedSocket& socket) {
  auto directory = open_private_directory(socket.path.parent_path(), socket_directory_role);
  if (!directory)
    return ClaimError{directory.error()};
  const auto lock = take_lock(directory->get(), lock_path_of(socket.path), true);
  if (!lock)
    return lock.error();
  Listener listener(io, socket.path, std::move(*directory), lock->fd,
                    FileId{lock->device, lock->inode});
  boost::system::error_code ec;
  listener.acceptor_.assign(local{}, socket.fd, ec);
  if (ec) {
    return ClaimError{fmt::format("cannot serve the socket passed for {}: {}", socket.path.string(),
                                  ec.message())};
  }
  return listener;
}

Listener::Listener(asio::io_context& io, std::filesystem::path socket_path, UniqueFd directory,
                   int lock_fd, FileId lock_id)
    : acceptor_(io),
      socket_path_(std::move(socket_path)),
      directory_(std::move(directory)),
      lock_path_(lock_path_of(socket_path_)),
      lock_fd_(lock_fd),
      lock_id_(lock_id) {}

Listener::Listener(Listener&& other) noexcept
    : acceptor_(std::move(other.acceptor_)),
      socket_path_(std::move(other.socket_path_)),
      directory_(std::move(other.directory_)),
      lock_path_(std::move(other.lock_path_)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      lock_id_(other.lock_id_),
      socket_id_(std::exchange(other.socket_id_, std::nullopt)) {}

// A destructor cannot return the failure, so it goes to the log. After an explicit release this
// second call finds nothing left to remove.
Listener::~Listener() {
  if (auto released = release(); !released)
    spdlog::error("{}", released.error());
}

std::optional<Listener::FileId> Listener::id_at(const std::string& name) const {
  struct stat named {};
  if (::fstatat(directory_.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  return FileId{named.st_dev, named.st_ino};
}

boost::system::result<void, ClaimError> Listener::clear_stale_socket(
    std::optional<long> previous_holder) {
  const std::string& path = socket_path_.native();
  const auto name = name_in_directory(socket_path_);
  struct stat existing {};
  if (::fstatat(directory_.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT)
      return {};
    return ClaimError{fmt::format("cannot look at {}: {}", path, openrpc::errno_text())};
  }
  if (!S_ISSOCK(existing.st_mode)) {
    return ClaimError{fmt::format("{} exists and is not a socket; not touching it", path)};
  }
  const auto answer = probe(socket_path_);
  // The lock is ours, so its previous holder has ended: a listener of its
  // that answers is held only by a child of it that has not reached its
  // exec yet, and goes with that exec.
  const bool held_by_ended_holder =
      answer.error == 0 && previous_holder && answer.listener_pid == previous_holder;
  if (answer.error == 0 && !held_by_ended_holder) {
    return ClaimError{fmt::format("another process manager answers on {} (a socket unit, say); not "
                                  "starting a second one: use that one, or stop it first",
                                  path),
                      true};
  }
  if (answer.error != 0 && answer.error != ECONNREFUSED) {
    return ClaimError{fmt::format("cannot probe {}: {}", path, openrpc::errno_text(answer.error))};
  }
  if (::unlinkat(directory_.get(), name.c_str(), 0) != 0) {
    return ClaimError{
        fmt::format("cannot remove the stale socket {}: {}", path, openrpc::errno_text())};
  }
  spdlog::info("removed the stale socket {}", path);
  return {};
}

boost::system::result<void, std::string> Listener::bind_and_listen() {
  const std::string& path = socket_path_.native();
  boost::system::error_code ec;
  acceptor_.open(local{}, ec);
  if (ec)
    return fmt::format("cannot create a socket: {}", ec.message());
  set_cloexec(acceptor_.native_handle());
  // Bind under a umask that leaves the socket to its owner from the start.
  const mode_t old_mask = ::umask(0177);
  acceptor_.bind(local::endpoint(path), ec);
  ::umask(old_mask);
  if (ec)
    return fmt::format("cannot bind {}: {}", path, ec.message());
  // The directory is ours alone, so the file there now is the one just bound.
  socket_id_ = id_at(name_in_directory(socket_path_));
  if (!socket_id_)
    return fmt::format("cannot look at {} after binding it: {}", path, openrpc::errno_text());
  ::chmod(path.c_str(), 0600);
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return fmt::format("cannot listen on {}: {}", path, ec.message());
  return {};
}

SocketPathState Listener::socket_path_state() const {
  if (!socket_id_)
    return SocketPathState::ours;
  const auto named = id_at(name_in_directory(socket_path_));
  if (!named) {
    // Only a missing file is news; a failing look proves nothing.
    return errno == ENOENT ? SocketPathState::missing : SocketPathState::ours;
  }
  return *named == *socket_id_ ? SocketPathState::ours : SocketPathState::replaced;
}

asio::awaitable<std::tuple<boost::system::error_code, Listener::Socket>> Listener::accept() {
  // as_tuple hands an error back as a value instead of throwing it, so the caller has to check the
  // code before it uses the socket.
  auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
  if (!ec)
    set_cloexec(socket.native_handle());
  co_return std::tuple{ec, std::move(socket)};
}

// Closing the acceptor also ends a pending accept, which then returns with an error. Closing it
// twice does no harm.
void Listener::stop_accepting() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

std::optional<std::string> Listener::remove_if_same(std::string_view what, const std::string& path,
                                                    FileId id) {
  const auto name = name_in_directory(path);
  const auto named = id_at(name);
  if (!named)
    return std::nullopt;
  if (*named != id) {
    // Another program's now (a socket unit's socket, say): it stays.
    spdlog::info("left {} in place: it is no longer the {} this manager made", path, what);
    return std::nullopt;
  }
  if (::unlinkat(directory_.get(), name.c_str(), 0) == 0 || errno == ENOENT)
    return std::nullopt;
  return fmt::format("cannot remove the {} {}: {}", what, path, openrpc::errno_text());
}

boost::system::result<void, std::string> Listener::release() {
  stop_accepting();
  std::string failures;
  const auto note = [&failures](std::optional<std::string> failure) {
    if (failure)
      failures += fmt::format("{}{}", failures.empty() ? "" : "; ", *failure);
  };
  if (socket_id_)
    note(remove_if_same("socket", socket_path_.native(), *socket_id_));
  socket_id_.reset();
  if (lock_fd_ >= 0) {
    // Removed while still held: whoever opens it meanwhile sees at its check
    // that the path names another file, and starts over.
    note(remove_if_same("lock file", lock_path_, lock_id_));
    ::close(std::exchange(lock_fd_, -1));
  }
  if (!failures.empty())
    return failures;
  return {};
}

}  // namespace kelo_proc_dev
