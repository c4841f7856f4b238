// Logging of the backend mode: spdlog's default logger, filtered by KELO_LOG,
// writing the lines of kelo_log to standard output. Only the backend mode
// installs it, as its first step. The commands log nothing and never touch
// spdlog, so its registry and built-in console logger are never made on
// their paths.
#pragma once

#include "outcome.hpp"
#include <kelo_proc_sdk/environment.hpp>

#include <string_view>

namespace kelo_orv {

// The target of the program's own events.
inline constexpr std::string_view log_target = "kelo_orv";

// Reads KELO_LOG and NO_COLOR and installs the program's logger as the
// process-wide default, writing to standard output. A failed write is
// reported on standard error and the event is lost. Called once per process:
// a second call installs nothing and returns the Stop "Unable to install
// global subscriber".
[[nodiscard]] Outcome<> init_logging(
    const kelo_proc_sdk::Environment& environment = kelo_proc_sdk::process_environment);

}  // namespace kelo_orv
