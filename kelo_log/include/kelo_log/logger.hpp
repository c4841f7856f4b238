// A spdlog logger whose one sink formats each event as a line of line.hpp
// and hands the line, whole, to a writer; the writer of standard output that
// every program installs; and the NO_COLOR rule. Used by kelo_orv,
// kelo_proc_dev and kelo_orv_ui.
#pragma once

#include <spdlog/logger.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelo_log {

using LineWriter = std::function<void(std::string_view line)>;

// How a message is shown in its line; nothing shows it as it was logged. A
// program whose messages carry text from clients passes an escaping here, so
// that one event stays one line.
using MessageText = std::function<std::string(std::string_view message)>;

// Colour is on unless NO_COLOR is set to a non-empty value. `no_color` is its
// value, nothing when it is unset or not valid text; whether standard output
// is a terminal plays no part.
[[nodiscard]] bool colour_enabled(const std::optional<std::string>& no_color);

// A logger for `target` that lets through events at `level` and above and
// hands each line, formatted whole, to `write`, which any thread may call.
// Events below `level` are dropped before their message is formatted. The
// layout is fixed: spdlog patterns and formatters are ignored.
[[nodiscard]] std::shared_ptr<spdlog::logger> make_logger(std::string target,
                                                          spdlog::level::level_enum level,
                                                          bool colour, LineWriter write,
                                                          MessageText message_text = {});

// The same for output that the systemd journal reads (journal_stream.hpp):
// each line in the journal's form of line.hpp.
[[nodiscard]] std::shared_ptr<spdlog::logger> make_journal_logger(std::string target,
                                                                  spdlog::level::level_enum level,
                                                                  LineWriter write,
                                                                  MessageText message_text = {});

// Writes each line to standard output in one piece. A failed write is
// reported on standard error as "<program>: cannot write a log line to
// standard output: <reason>" and the line is lost.
[[nodiscard]] LineWriter standard_output_writer(std::string program);

}  // namespace kelo_log
