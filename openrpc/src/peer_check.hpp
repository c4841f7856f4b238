// Who answers on a socket: the client talks only to a process manager of its
// own user (or of root). A socket in a shared place such as /tmp can be
// made by anyone first, and what the client sends (registrations, commands)
// and believes (a service stopped) must not come from another user.
#pragma once

#include "client_connection.hpp"
#include <openrpc/rpc_error.hpp>

#include <optional>
#include <string_view>

namespace openrpc::detail {

// Reads the credentials of the process listening at the other end of
// `socket`, just connected to `path`. Refuses, before any byte is sent, a
// peer whose uid is neither this process's effective uid nor 0, with a
// Connection error that names both uids and KELO_PROC_SOCKET; nothing when
// the peer is trusted.
[[nodiscard]] std::optional<RpcError> refuse_untrusted_peer(UnixSocket& socket,
                                                            std::string_view path);

}  // namespace openrpc::detail
