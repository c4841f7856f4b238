// The manager's claim on its socket, for the whole of its life: the socket's
// directory, the lock file beside the socket (which keeps a second manager
// off the socket and off the state directory named after it), and the listening
// socket and its file. The server claims it at start-up (or adopts the one
// a service manager hands over), accepts from it, and the listener removes
// what it made when it ends, and only while the path still names it. The
// lock is a record lock, which no child inherits: a keeper between fork and
// exec cannot keep it once the manager is gone. The lock file holds its
// holder's pid too, for a holder the kernel cannot name.
#pragma once

#include <kelo_proc_dev/socket_activation.hpp>
#include <kelo_proc_dev/unique_fd.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace kelo_proc_dev {

// Why the socket could not be claimed. `taken`: another manager holds the
// path (its lock, or a listener answering there), which starting again does
// not change.
struct ClaimError {
  std::string message;
  bool taken = false;
};

// What the socket's path names, against the socket the listener bound.
enum class SocketPathState { ours, missing, replaced };

class Listener {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  // Opens the socket's directory by the trust rules (trusted_files.hpp),
  // creating it (owner only) when missing, takes the lock file beside the
  // socket, refuses when another process answers on the
  // socket, removes a stale socket file, then binds with mode 0600 and
  // listens. The error says what went wrong and where, and what to do when
  // another manager holds the path.
  [[nodiscard]] static boost::system::result<Listener, ClaimError> claim(
      boost::asio::io_context& io, const std::filesystem::path& socket_path);
  // Serves a listening socket that a service manager handed over: holds
  // its directory to the same rules and takes the lock file beside its path
  // as claim does (so that a manager started by hand on the same path still
  // meets the lock), but neither probes nor binds, and never removes the
  // socket's file, which belongs to the service manager.
  [[nodiscard]] static boost::system::result<Listener, ClaimError> adopt(
      boost::asio::io_context& io, const InheritedSocket& socket);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&&) = delete;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Gives the claim up, as release() does, and logs what it could not remove.
  ~Listener();

  // The next connection, close-on-exec like every descriptor of the
  // manager's, so that no process it starts inherits a client.
  [[nodiscard]] boost::asio::awaitable<std::tuple<boost::system::error_code, Socket>> accept();
  [[nodiscard]] bool accepting() const { return acceptor_.is_open(); }
  // Accepts no more; a pending accept ends with operation_aborted. The
  // socket file stays until release(), so a client meanwhile is refused
  // rather than told that no manager was ever there.
  void stop_accepting();
  // Whether the path still names the socket this listener bound (`ours`
  // for a socket it was handed, which is not its to watch): another
  // program that binds the path, a service manager's socket unit say,
  // takes every new client away from it.
  [[nodiscard]] SocketPathState socket_path_state() const;

  // Removes the socket file and the lock file, each only while its path
  // still names the file this listener made, and closes both. Once is enough; later calls do
  // nothing. The order matters: the lock keeps any other manager off the socket's path until its
  // file is gone. The error names each file that could not be removed, and why (a read-only
  // directory, say): such a file stays, and the next manager on the path finds it stale.
  [[nodiscard]] boost::system::result<void, std::string> release();

  [[nodiscard]] const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  // A file's identity, to tell it from another put at its path later.
  struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
  };

  Listener(boost::asio::io_context& io, std::filesystem::path socket_path, UniqueFd directory,
           int lock_fd, FileId lock_id);

  // A socket file left at the path by a manager that died is removed; a live
  // listener or anything that is not a socket is refused. `previous_holder`
  // held the lock before: a listener of its that still answers lives on
  // only in a child that has not yet reached its exec.
  [[nodiscard]] boost::system::result<void, ClaimError> clear_stale_socket(
      std::optional<long> previous_holder);
  [[nodiscard]] boost::system::result<void, std::string> bind_and_listen();
  // What the path names in the socket's directory now; nothing when nothing,
  // with errno saying why.
  [[nodiscard]] std::optional<FileId> id_at(const std::string& name) const;
  // Unlinks the path only while it names `id`; the failure, if any.
  [[nodiscard]] std::optional<std::string> remove_if_same(std::string_view what,
                                                          const std::string& path, FileId id);

  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::filesystem::path socket_path_;
  // The socket's directory, checked once: the lock and the socket file are
  // looked at and removed through it, wherever its path may lead later.
  UniqueFd directory_;
  std::string lock_path_;
  int lock_fd_ = -1;
  FileId lock_id_;
  // The socket file this listener bound; nothing for one it was handed.
  std::optional<FileId> socket_id_;
};

}  // namespace kelo_proc_dev
