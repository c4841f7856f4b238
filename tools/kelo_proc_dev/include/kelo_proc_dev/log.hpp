// The manager's own log lines, in the product's line style of kelo_log with
// the target "kelo_proc_dev" and each message's control characters escaped.
// One whole line per write, so that lines never interleave, to one of:
// - a log file (--log-file): appended, moved aside to .1, .2, .3 at
//   max_log_file_bytes, no colour;
// - standard output read by the systemd journal (JOURNAL_STREAM names it):
//   the journal's form, a "<N>" priority and the message;
// - standard output otherwise, coloured only when it is a terminal and
//   NO_COLOR does not say no.
#pragma once

#include <kelo_proc_sdk/environment.hpp>

#include <boost/system/result.hpp>

#include <spdlog/common.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelo_proc_dev {

inline constexpr std::string_view log_target = "kelo_proc_dev";
// The size at which the log file is moved aside: some hundred thousand
// lines, and four such files at most on disk.
inline constexpr std::uintmax_t max_log_file_bytes = std::uintmax_t{10} << 20;

// Installs the manager's logger as spdlog's default, writing where the
// header says; the environment gives NO_COLOR and JOURNAL_STREAM. Fails,
// with the path and the system's reason, when the log file cannot be opened.
[[nodiscard]] boost::system::result<void, std::string> init_logging(
    spdlog::level::level_enum level, const std::optional<std::filesystem::path>& log_file,
    const kelo_proc_sdk::Environment& environment);

}  // namespace kelo_proc_dev
