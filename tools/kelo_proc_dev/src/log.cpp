#include <kelo_log/journal_stream.hpp>
#include <kelo_log/logger.hpp>
#include <kelo_log/rotating_file.hpp>
#include <kelo_log/stream.hpp>
#include <kelo_proc_dev/log.hpp>
#include <openrpc/error_text.hpp>
#include <openrpc/printable.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

namespace kelo_proc_dev {
namespace {

// A line that cannot be written is reported on standard error, as the
// writer of standard output does; a rotation that fails only once until it
// works again, since every line after it would fail the same way.
kelo_log::LineWriter log_file_writer(kelo_log::RotatingFile file) {
  struct State {
    kelo_log::RotatingFile file;
    bool rotation_failed = false;
  };
  auto state = std::make_shared<State>(State{std::move(file)});
  return [state](std::string_view line) {
    const kelo_log::WriteResult result = state->file.write(line);
    if (result.rotation && !state->rotation_failed) {
      (void)kelo_log::write_whole(
          stderr,
          fmt::format("{}: cannot move the log file {} aside, so it grows on: {}\n", log_target,
                      state->file.name(), openrpc::error_text(result.rotation)));
    }
    state->rotation_failed = static_cast<bool>(result.rotation);
    if (result.write) {
      (void)kelo_log::write_whole(
          stderr, fmt::format("{}: cannot write a log line to {}: {}\n", log_target,
                              state->file.name(), openrpc::error_text(result.write)));
    }
  };
}

}  // namespace

boost::system::result<void, std::string> init_logging(
    spdlog::level::level_enum level, const std::optional<std::filesystem::path>& log_file,
    const kelo_proc_sdk::Environment& environment) {
  const std::string target(log_target);
  // Names, paths and texts in a message came from clients: escaped once for
  // every line, so that one event is one line without colour or cursor moves
  // that a client chose.
  if (log_file) {
    auto file = kelo_log::RotatingFile::open(*log_file, max_log_file_bytes);
    if (!file) {
      return fmt::format("cannot open the log file {}: {}", log_file->string(),
                         openrpc::error_text(file.error()));
    }
    spdlog::set_default_logger(kelo_log::make_logger(
        target, level, false, log_file_writer(std::move(*file)), openrpc::escape_controls));
    return {};
  }
  if (kelo_log::is_journal_stream(environment("JOURNAL_STREAM"), STDOUT_FILENO)) {
    spdlog::set_default_logger(kelo_log::make_journal_logger(
        target, level, kelo_log::standard_output_writer(target), openrpc::escape_controls));
    return {};
  }
  // Colour is for a person at a terminal: a file, nohup.out or a pipe gets
  // the plain line.
  const bool colour =
      ::isatty(STDOUT_FILENO) == 1 && kelo_log::colour_enabled(environment("NO_COLOR"));
  spdlog::set_default_logger(kelo_log::make_logger(
      target, level, colour, kelo_log::standard_output_writer(target), openrpc::escape_controls));
  return {};
}

}  // namespace kelo_proc_dev
