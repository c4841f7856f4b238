// The program's own socket directory: the product family's socket directory
// joined with "kelo_orv". Used by the backend mode for its socket and by the
// component catalogue for the sockets it registers.
#pragma once

#include <kelo_proc_sdk/environment.hpp>

#include <filesystem>
#include <optional>

namespace kelo_orv {

// KELO_SOCKET_DIR taken verbatim (empty gives the relative "kelo_orv"), else
// HOME followed by "/kelo/var/sockets" joined as text, then "kelo_orv" joined
// as a path. Nothing when neither variable is usable; there is no fallback.
[[nodiscard]] std::optional<std::filesystem::path> find_program_socket_dir(
    const kelo_proc_sdk::Environment& environment);

// The same, read from the environment on every call. When no directory can
// be formed it stops the process with "HOME must be set" and does not return.
[[nodiscard]] std::filesystem::path program_socket_dir(
    const kelo_proc_sdk::Environment& environment = kelo_proc_sdk::process_environment);

}  // namespace kelo_orv
