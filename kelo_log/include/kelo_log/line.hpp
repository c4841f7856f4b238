// The layout of one log line, the same in every program of the product: UTC
// time stamp with microseconds, the level right-aligned in five columns, the
// target with a colon, the message. Optional colour dims the time stamp and
// the target and paints the level. The journal gets a form of its own. Used
// by the sink of logger.hpp.
#pragma once

#include <spdlog/common.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace kelo_log {

struct Event {
  std::optional<timespec> time;  // nothing when the clock could not be read
  spdlog::level::level_enum level = spdlog::level::info;
  std::string_view target;
  std::string_view message;
};

// The complete line, ending in a newline.
[[nodiscard]] std::string format_line(const Event& event, bool colour);

// The line for the systemd journal when it reads a program's standard
// output: the level as a syslog priority prefix "<N>", then the message and
// a newline. The journal stamps the time and names the program itself, and
// would show colour codes as text, so none of them is written.
[[nodiscard]] std::string format_journal_line(const Event& event);

// The syslog priority of a level: trace and debug 7, info 6, warn 4, error 3,
// critical 2.
[[nodiscard]] int journal_priority(spdlog::level::level_enum level);

}  // namespace kelo_log
