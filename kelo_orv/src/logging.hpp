// Logging of the backend mode: spdlog's default logger, filtered by KELO_LOG,
// writing the lines of kelo_log to standard output. Only the backend mode
// installs it; until then, and on the other paths, events are discarded.
#pragma once

#include "outcome.hpp"
#include <kelo_proc_sdk/environment.hpp>

#include <string_view>

namespace kelo_orv {

// The target of the program's own events.
inline constexpr std::string_view log_target = "kelo_orv";

// Replaces spdlog's built-in console logger with one that drops every event,
// so that a path which never installs logging prints no log line. The entry
// calls it before anything else runs.
void discard_log_events();

// Reads KELO_LOG and NO_COLOR and installs the program's logger as the
// process-wide default, writing to standard output. A failed write is
// reported on standard error and the event is lost. Called once per process:
// a second call installs nothing and returns the Stop "Unable to install
// global subscriber".
[[nodiscard]] Outcome<> init_logging(
    const kelo_proc_sdk::Environment& environment = kelo_proc_sdk::process_environment);

}  // namespace kelo_orv
