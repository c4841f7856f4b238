// The process exit statuses and the one place that maps an outcome to them:
// the command line's early exits and a command's outcome, a stop included.
// Scripts rely on these numbers.
#pragma once

#include "cli.hpp"
#include "outcome.hpp"

namespace kelo_orv {

enum class ExitStatus : int {
  success = 0,  // the path succeeded, or help or version was printed
  failure = 1,  // the command failed (error report), or stopped ("HOME must be set")
  usage = 2,    // the command line was not understood
};

[[nodiscard]] ExitStatus exit_status(const ParseExit& exit);
[[nodiscard]] ExitStatus exit_status(const Outcome<>& outcome);

}  // namespace kelo_orv
