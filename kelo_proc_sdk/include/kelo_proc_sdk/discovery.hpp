// Where the sockets of the product family live. Two rules are in use: the
// client's, which always yields a directory and so finds the process manager
// even without HOME, and the programs' own, which has no fallback, so that a
// program never registers or creates its sockets somewhere nobody looks.
// Pure functions of an Environment: nothing is looked at on disk.
#pragma once

#include <kelo_proc_sdk/environment.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kelo_proc_sdk {

// Returns `base` + "/" + `piece`, without a doubled slash: nothing is
// inserted when `base` is empty (giving `piece` alone) or already ends in
// "/". Cannot fail.
[[nodiscard]] std::string join_path(std::string_view base, std::string_view piece);

// Returns the client's socket directory: KELO_SOCKET_DIR verbatim (empty
// included), else HOME joined with "kelo/var/sockets" by join_path, else
// "/tmp/kelo/var/sockets". Cannot fail.
[[nodiscard]] std::string socket_dir(const Environment& environment);

// Returns the directory of `program`'s own sockets: KELO_SOCKET_DIR verbatim,
// else HOME followed by "/kelo/var/sockets" joined as text (a HOME ending in
// "/" gives "//", which names the same directory), then `program` joined by
// join_path. Returns nothing when neither variable is usable: there is no
// fallback, and the caller decides what that means for it.
[[nodiscard]] std::optional<std::string> program_socket_dir(const Environment& environment,
                                                            std::string_view program);

// Returns where the process manager listens: KELO_PROC_SOCKET verbatim, else
// "kelo_proc/rpc.sock" in socket_dir(). Cannot fail.
[[nodiscard]] std::string default_socket_path(const Environment& environment);

}  // namespace kelo_proc_sdk
