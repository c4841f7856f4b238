// The layout of one log line, the same in every program of the product: UTC
// time stamp with microseconds, the level right-aligned in five columns, the
// target with a colon, the message. Optional colour dims the time stamp and
// the target and paints the level. Used by the sink of logger.hpp.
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

}  // namespace kelo_log
