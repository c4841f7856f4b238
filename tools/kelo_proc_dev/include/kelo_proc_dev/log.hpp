// The manager's own log lines, in the product's line style of kelo_log with
// the target "kelo_proc_dev" and each message's control characters escaped.
// One whole line per write, so that lines never interleave, to one of:
// - a log file (--log-file): appended, moved aside to .1, .2, .3 at
//   max_log_file_bytes, no colour; opened, moved and begun anew only inside
//   a trusted directory, as the manager's other files (trusted_files.hpp);
// - standard output read by the systemd journal (JOURNAL_STREAM names it):
//   the journal's form, a "<N>" priority and the message;
// - standard output otherwise, coloured only when it is a terminal and
//   NO_COLOR does not say no.
#pragma once

#include <kelo_log/rotating_file.hpp>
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

// Opens the file at `path` for appending: its parent held as a trusted
// directory, and the file, at this start and after every rotation, a
// regular file of the manager's own user, never through a link, never
// blocking (mode 0600 when made). The refusal is one line naming the
// directory or the file and why.
[[nodiscard]] boost::system::result<kelo_log::RotatingFile, std::string> open_log_file(
    const std::filesystem::path& path, std::uintmax_t max_bytes);

// Installs the manager's logger as spdlog's default, writing where the
// header says; the environment gives NO_COLOR and JOURNAL_STREAM. Fails,
// with open_log_file's refusal, when the log file cannot be used.
[[nodiscard]] boost::system::result<void, std::string> init_logging(
    spdlog::level::level_enum level, const std::optional<std::filesystem::path>& log_file,
    const kelo_proc_sdk::Environment& environment);

}  // namespace kelo_proc_dev
