// The manager's claim on its socket, for the whole of its life: the socket's
// directory, the lock file beside the socket (which keeps a second manager
// off the socket and off the state file named after it), and the listening
// socket and its file. The server claims it at start-up (or adopts the one
// a service manager hands over), accepts from it, and the listener removes
// what it made when it ends. The lock file holds its holder's pid, so that
// a second manager can say who holds it.
#pragma once

#include <kelo_proc_dev/socket_activation.hpp>
#include <kelo_proc_dev/unique_fd.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <filesystem>
#include <string>
#include <tuple>

namespace kelo_proc_dev {

class Listener {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  // Opens the socket's directory by the trust rules (trusted_files.hpp),
  // creating it (owner only) when missing, takes the lock file beside the
  // socket, refuses when another process answers on the
  // socket, removes a stale socket file, then binds with mode 0600 and
  // listens. The error says what went wrong and where.
  [[nodiscard]] static boost::system::result<Listener, std::string> claim(
      boost::asio::io_context& io, const std::filesystem::path& socket_path);
  // Serves a listening socket that a service manager handed over: holds
  // its directory to the same rules and takes the lock file beside its path
  // as claim does (so that a manager started by hand on the same path still
  // meets the lock), but neither probes nor binds, and never removes the
  // socket's file, which belongs to the service manager.
  [[nodiscard]] static boost::system::result<Listener, std::string> adopt(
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
  // Removes the socket file (only one this listener bound), then the lock
  // file, and closes both. Once is enough; later calls do nothing. The
  // order matters: the lock keeps any other manager off the socket's path
  // until its file is gone. The error names each file that could not be
  // removed, and why (a read-only directory, say): such a file stays, and
  // the next manager on the path finds it stale.
  [[nodiscard]] boost::system::result<void, std::string> release();

  [[nodiscard]] const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  Listener(boost::asio::io_context& io, std::filesystem::path socket_path, UniqueFd directory,
           int lock_fd);

  // A socket file left at the path by a manager that died is removed; a live
  // listener or anything that is not a socket is refused.
  [[nodiscard]] boost::system::result<void, std::string> clear_stale_socket();
  [[nodiscard]] boost::system::result<void, std::string> bind_and_listen();

  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::filesystem::path socket_path_;
  // The socket's directory, checked once: the lock and the socket file are
  // looked at and removed through it, wherever its path may lead later.
  UniqueFd directory_;
  std::string lock_path_;
  int lock_fd_ = -1;
  // Whether the file at socket_path_ is ours to remove.
  bool bound_ = false;
};

}  // namespace kelo_proc_dev
