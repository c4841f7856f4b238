/*
 * Maps the way a run ended, at parsing or after its command, to the process's exit status.
 */
#include "exit_status.hpp"

namespace kelo_orv {

ExitStatus exit_status(const ParseExit& exit) {
  switch (exit.kind) {
    case ParseExit::Kind::help:
    case ParseExit::Kind::version:
      return ExitStatus::success;
    case ParseExit::Kind::usage_error:
      return ExitStatus::usage;
  }
  // Reached only for a kind outside the enumerators.
  return ExitStatus::usage;
}

ExitStatus exit_status(const Outcome<>& outcome) {
  return outcome ? ExitStatus::success : ExitStatus::failure;
}

}  // namespace kelo_orv
