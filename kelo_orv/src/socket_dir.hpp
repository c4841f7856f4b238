// The program's own socket directory: the product family's socket directory
// (the programs' rule of kelo_proc_sdk/discovery.hpp, without fallback)
// joined with "kelo_orv". Used by the backend mode for its socket and by the
// component catalogue for the sockets it registers.
#pragma once

#include "outcome.hpp"
#include <kelo_proc_sdk/environment.hpp>

#include <filesystem>

namespace kelo_orv {

// Returns the directory, read from the environment on every call, or the
// Stop "HOME must be set" when neither KELO_SOCKET_DIR nor HOME is usable.
[[nodiscard]] Outcome<std::filesystem::path> program_socket_dir(
    const kelo_proc_sdk::Environment& environment = kelo_proc_sdk::process_environment);

}  // namespace kelo_orv
