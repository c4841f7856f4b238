#include "entry.hpp"

#include "backend.hpp"
#include "cli.hpp"
#include "commands.hpp"
#include "error_report.hpp"
#include "exit_status.hpp"
#include "runtime.hpp"
#include "standard_streams.hpp"
#include <kelo_log/stream.hpp>

#include <cstdio>
#include <span>
#include <variant>

namespace kelo_orv {
namespace {

CommandOperation operation_for(Command command) {
  switch (command) {
    case Command::start:
      return start_all;
    case Command::stop:
      return stop_all;
    case Command::backend:
      break;
  }
  return run_backend;
}

int finish(ExitStatus status) {
  return static_cast<int>(status);
}

}  // namespace

int run_main(int argc, char** argv) {
  prepare_standard_streams();

  const ParseOutcome parsed =
      parse_command_line(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  if (const auto* early = std::get_if<ParseExit>(&parsed)) {
    if (early->kind == ParseExit::Kind::usage_error) {
      (void)kelo_log::write_whole(stderr, early->text);
      return finish(exit_status(*early));
    }
    // Help and version are the run's output: if standard output does not
    // take them, the run failed.
    StandardOutput out;
    out.write(early->text);
    if (const auto failure = out.failure()) {
      (void)kelo_log::write_whole(stderr, format_failure(*failure));
      return finish(exit_status(Outcome<>(*failure)));
    }
    return finish(exit_status(*early));
  }

  // The runtime is gone, its threads joined, before anything is reported:
  // this is the one place that ends the process, whatever the command hit.
  const Command command = choose_command(std::get<Args>(parsed));
  if (command == Command::backend)
    block_interrupts();
  const Outcome<> outcome = run_to_completion(operation_for(command));
  if (!outcome)
    (void)kelo_log::write_whole(stderr, format_failure(outcome.error()));
  return finish(exit_status(outcome));
}

}  // namespace kelo_orv
