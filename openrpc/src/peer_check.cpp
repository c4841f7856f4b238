/*
 * Asks the kernel for the uid at the other end of a connected Unix-domain socket and returns a
 * Connection error unless it is this process's effective user or root; failing to find out is
 * refused as well.
 */
#include "peer_check.hpp"

#include <openrpc/error_code.hpp>
#include <openrpc/error_text.hpp>

#include <fmt/format.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace openrpc::detail {

std::optional<RpcError> refuse_untrusted_peer(UnixSocket& socket, std::string_view path) {
  ucred peer{};
  socklen_t size = sizeof peer;
  const int fd = socket.native_handle();
  // For a connecting client, Linux reports the credentials captured when the peer called listen,
  // not those of whoever later accepts.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    const boost::system::error_code ec(errno, boost::system::system_category());
    return RpcError{RpcError::Connection{
        fmt::format("Failed to connect to {}: cannot read who listens there: {}", path,
                    error_text(ec)),
        ec}};
  }
  const uid_t self = ::geteuid();
  if (peer.uid == self || peer.uid == 0)
    return std::nullopt;
  return RpcError{RpcError::Connection{
      fmt::format("Failed to connect to {}: it is served by uid {}, neither this user (uid {}) nor "
                  "root, so nothing is sent to it; set KELO_PROC_SOCKET to your own process "
                  "manager's socket",
                  path, peer.uid, self),
      ClientError::untrusted_peer}};
}

}  // namespace openrpc::detail
