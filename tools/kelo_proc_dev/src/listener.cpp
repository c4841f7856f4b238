/*
 * Owns the Unix socket that the manager serves, together with a lock file beside it that keeps a
 * second manager out. A listener comes either from claim, which clears a dead socket file and
 * binds a new one, or from adopt, which takes over a socket already open. Both open the directory
 * and take the lock before they touch the socket. release undoes this in turn: it stops accepting,
 * removes the socket file if it was bound here, then gives up the lock. The destructor calls it
 * too, so an early error return cleans up the same way.
 */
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

// What answers at the path: 0 when a listener accepted the probe, else the
// errno of the failed connect.
int probe(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return errno;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies the closing NUL as well. There is no length check here: claim has already refused a
  // path that would not fit with its NUL.
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Kept before close, which may set errno itself.
  const int error = rc == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// The pid that the holder of a lock file wrote into it, if it has yet.
std::optional<long> holder_of(int fd) {
  char text[24] = {};
  const ssize_t size = ::pread(fd, text, sizeof text - 1, 0);
  if (size <= 0)
    return std::nullopt;
  long pid = 0;
  // Parsing stops at the newline: "4711\n" gives 4711. A file still empty, or one that does not
  // begin with a positive number, gives no pid.
  const auto [end, error] = std::from_chars(text, text + size, pid);
  if (error != std::errc() || end == text || pid <= 0)
    return std::nullopt;
  return pid;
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

// The lock file beside the socket, held: retried when another manager
// removed the file between our open and our lock, so that two never hold
// two files.
boost::system::result<int, std::string> take_lock(int directory, const std::string& path) {
  // The file is reached by its bare name from the open directory, so the lock and the later check
  // look in the same directory even if the path to it changes.
  const auto name = name_in_directory(path);
  for (int attempt = 0; attempt < lock_attempts; ++attempt) {
    auto opened = open_own_file(directory, name, {O_RDWR | O_CREAT, std::nullopt});
    if (!opened)
      return fmt::format("cannot use the lock file {}: it {}", path, opened.error().reason);
    // LOCK_NB makes this fail at once instead of waiting until the other manager ends.
    if (::flock(opened->get(), LOCK_EX | LOCK_NB) != 0) {
      const auto holder = holder_of(opened->get());
      return fmt::format("another kelo_proc_dev{} holds {}; not starting a second one",
                         holder ? fmt::format(" (pid {})", *holder) : std::string(), path);
    }
    struct stat held {};
    struct stat named {};
    // The lock belongs to the file that was opened, not to its name. If the name is gone or now
    // leads to another inode, a newcomer could lock that other file, so this lock proves nothing
    // and the next attempt opens the name again.
    if (::fstat(opened->get(), &held) == 0 &&
        ::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      write_holder(opened->get());
      // Hands the descriptor to the caller. The lock lasts as long as it stays open, so it must be
      // kept and closed in release.
      return opened->release();
    }
  }
  return fmt::format("cannot take {}: it keeps being replaced", path);
}

}  // namespace

boost::system::result<Listener, std::string> Listener::claim(
    asio::io_context& io, const std::filesystem::path& socket_path) {
  const std::string& path = socket_path.native();
  // The size must leave room for the NUL: with the 108 bytes of sun_path on Linux, a path of 107
  // bytes still fits.
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
    return fmt::format("socket path {} is empty or too long for a Unix socket", path);
  }
  auto directory = open_private_directory(
      socket_path.has_parent_path() ? socket_path.parent_path() : ".", socket_directory_role);
  if (!directory)
    return directory.error();
  // The lock settles a race between two managers starting at once; the
  // probe of a socket file already there catches any other program that
  // serves the socket.
  const auto lock_fd = take_lock(directory->get(), lock_path_of(socket_path));
  if (!lock_fd)
    return lock_fd.error();
  // From here on the listener owns the lock, so the error returns below remove the lock file and
  // close it through the destructor.
  Listener listener(io, socket_path, std::move(*directory), *lock_fd);
  if (auto cleared = listener.clear_stale_socket(); !cleared)
    return cleared.error();
  if (auto bound = listener.bind_and_listen(); !bound)
    return bound.error();
  return listener;
}

// Takes the same lock as claim but neither probes nor binds. bound_ is set by bind_and_listen
// alone, so release leaves this socket's file in place.
boost::system::result<Listener, std::string> Listener::adopt(asio::io_context& io,
                                                             const InheritedSocket& socket) {
  auto directory = open_private_directory(socket.path.parent_path(), socket_directory_role);
  if (!directory)
    return directory.error();
  const auto lock_fd = take_lock(directory->get(), lock_path_of(socket.path));
  if (!lock_fd)
    return lock_fd.error();
  Listener listener(io, socket.path, std::move(*directory), *lock_fd);
  boost::system::error_code ec;
  listener.acceptor_.assign(local{}, socket.fd, ec);
  if (ec)
    return fmt::format("cannot serve the socket passed for {}: {}", socket.path.string(),
                       ec.message());
  return listener;
}

// lock_path_ is built from the member, since the parameter has been moved from by then. Members
// are initialised in the order of their declaration, so socket_path_ must be declared before
// lock_path_.
Listener::Listener(asio::io_context& io, std::filesystem::path socket_path, UniqueFd directory,
                   int lock_fd)
    : acceptor_(io),
      socket_path_(std::move(socket_path)),
      directory_(std::move(directory)),
      lock_path_(lock_path_of(socket_path_)),
      lock_fd_(lock_fd) {}

// The source is left with no lock and nothing bound. Otherwise its destructor would remove the
// files that the new listener now owns.
Listener::Listener(Listener&& other) noexcept
    : acceptor_(std::move(other.acceptor_)),
      socket_path_(std::move(other.socket_path_)),
      directory_(std::move(other.directory_)),
      lock_path_(std::move(other.lock_path_)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      bound_(std::exchange(other.bound_, false)) {}

// A destructor cannot return the failure, so it goes to the log. After an explicit release this
// second call finds nothing left to remove.
Listener::~Listener() {
  if (auto released = release(); !released)
    spdlog::error("{}", released.error());
}

boost::system::result<void, std::string> Listener::clear_stale_socket() {
  const std::string& path = socket_path_.native();
  const auto name = name_in_directory(socket_path_);
  struct stat existing {};
  // Symbolic links are not followed, so a link at this name fails the socket test below and is
  // left alone, whatever it points to.
  if (::fstatat(directory_.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT)
      return {};
    return fmt::format("cannot look at {}: {}", path, openrpc::errno_text());
  }
  if (!S_ISSOCK(existing.st_mode)) {
    return fmt::format("{} exists and is not a socket; not touching it", path);
  }
  const int answered = probe(socket_path_);
  if (answered == 0) {
    return fmt::format("another process manager answers on {}; not starting a second one", path);
  }
  // A refused connection means a socket file with no listener behind it, the one case in which it
  // may be removed. Any other errno leaves open who owns it.
  if (answered != ECONNREFUSED) {
    return fmt::format("cannot probe {}: {}", path, openrpc::errno_text(answered));
  }
  if (::unlinkat(directory_.get(), name.c_str(), 0) != 0) {
    return fmt::format("cannot remove the stale socket {}: {}", path, openrpc::errno_text());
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
  // The umask belongs to the whole process, so it is put back right after the bind, before the
  // error is looked at. 0777 without 0177 leaves 0600.
  acceptor_.bind(local::endpoint(path), ec);
  ::umask(old_mask);
  if (ec)
    return fmt::format("cannot bind {}: {}", path, ec.message());
  // Set as soon as the file exists, so that release also removes it when listen fails.
  bound_ = true;
  ::chmod(path.c_str(), 0600);
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return fmt::format("cannot listen on {}: {}", path, ec.message());
  return {};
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

boost::system::result<void, std::string> Listener::release() {
  stop_accepting();
  std::string failures;
  const auto remove = [this, &failures](const std::string& what, const std::string& path) {
    // A file that is already gone counts as removed.
    if (::unlinkat(directory_.get(), name_in_directory(path).c_str(), 0) == 0 || errno == ENOENT)
      return;
    // Kept before the formatting below, which may change errno.
    const int error = errno;
    failures += fmt::format("{}cannot remove the {} {}: {}", failures.empty() ? "" : "; ", what,
                            path, openrpc::errno_text(error));
  };
  // The socket goes first, while the lock still keeps another manager from binding at the same
  // path.
  if (bound_)
    remove("socket", socket_path_.native());
  bound_ = false;
  if (lock_fd_ >= 0) {
    // Removed while still held: whoever opens it meanwhile sees at its check
    // that the path names another file, and starts over.
    remove("lock file", lock_path_);
    ::close(std::exchange(lock_fd_, -1));
  }
  // Both removals are tried before this point, so one message can name both failures.
  if (!failures.empty())
    return failures;
  return {};
}

}  // namespace kelo_proc_dev
