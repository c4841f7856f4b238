// The process exit statuses and the one place that maps an outcome to them:
// the command line's early exits, a path's result, and the condition that
// stops the process outright. Scripts rely on these numbers.
#pragma once

#include "cli.hpp"
#include <kelo_proc_sdk/error.hpp>

#include <string_view>

namespace kelo_orv {

enum class ExitStatus : int {
  success = 0,  // the path succeeded, or help or version was printed
  failure = 1,  // the path failed (error report), or the process was stopped outright
  usage = 2,    // the command line was not understood
};

[[nodiscard]] ExitStatus exit_status(const ParseExit& exit);
[[nodiscard]] ExitStatus exit_status(const kelo_proc_sdk::Result<>& result);

// Ends the process at once from any thread with `message` on standard error
// and ExitStatus::failure. Standard output is flushed first; no destructor
// and no exit handler runs, because other threads may still use the objects
// they would tear down.
[[noreturn]] void stop_process(std::string_view message);

}  // namespace kelo_orv
