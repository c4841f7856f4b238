// The manager's own log lines, in the product's line style: UTC time stamp
// with microseconds, the level right-aligned in five columns, the target
// "kelo_proc_dev", a colon, the message with its control characters
// escaped. Written to standard output, one whole line per write so that
// lines never interleave.
#pragma once

#include <spdlog/common.h>

#include <string_view>

namespace kelo_proc_dev {

inline constexpr std::string_view log_target = "kelo_proc_dev";

// Installs the manager's logger as spdlog's default. Colour follows NO_COLOR:
// off when it is set and not empty.
void init_logging(spdlog::level::level_enum level);

}  // namespace kelo_proc_dev
