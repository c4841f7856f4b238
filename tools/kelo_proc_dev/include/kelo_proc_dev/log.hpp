// The manager's own log lines, in the product's line style of kelo_log with
// the target "kelo_proc_dev" and each message's control characters escaped.
// Written to standard output, one whole line per write so that lines never
// interleave.
#pragma once

#include <spdlog/common.h>

#include <string_view>

namespace kelo_proc_dev {

inline constexpr std::string_view log_target = "kelo_proc_dev";

// Installs the manager's logger as spdlog's default. Colour follows NO_COLOR:
// off when it is set to a non-empty valid text.
void init_logging(spdlog::level::level_enum level);

}  // namespace kelo_proc_dev
