// The largest values the manager accepts and the ones it uses when nothing
// is said, in one place: the methods refuse anything beyond the maxima, the
// command line checks its options against them and starts from their
// defaults, and the manual page states them. Every time the manager arms
// is at most max_duration_ms, so deadlines on the steady clock never
// overflow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelo_proc_dev {

// One day: the longest stop limit, retry delay, stability period or request
// time limit.
inline constexpr std::int64_t max_duration_ms = std::int64_t{24} * 60 * 60 * 1000;

// The longest action name in bytes. A name becomes a log file name with
// each unusual byte written as three (%XX), and 3 * 64 + ".log" stays well
// inside the 255 bytes a file name may have.
inline constexpr std::size_t max_action_name_bytes = 64;

// What may be stored: action.set and service.set refuse a definition that
// would pass one of these. A definition's size is that of its line in the
// state's journal (its params as stored); the state's is the sum of those.
inline constexpr std::size_t max_actions = 10000;
inline constexpr std::size_t max_services = 10000;
inline constexpr std::size_t max_definition_bytes = std::size_t{64} * 1024;
inline constexpr std::size_t max_state_bytes = std::size_t{16} * 1024 * 1024;

// Used when an action leaves its stop limit or its retry delay out, and
// when --request-timeout-ms is not given. The manual page promises them.
inline constexpr std::int64_t default_stop_timeout_ms = 10000;
inline constexpr std::int64_t default_retry_delay_ms = 1000;
inline constexpr std::int64_t default_request_timeout_ms = 30000;

// The size at which an action's log file is moved aside, when
// --action-log-max-bytes is not given: some hundred thousand lines, and four
// such files at most on disk for each action. 0 on the command line: never.
inline constexpr std::uint64_t default_action_log_max_bytes = std::uint64_t{10} << 20;
// No file can be larger (the largest off_t).
inline constexpr std::uint64_t max_action_log_max_bytes = (std::uint64_t{1} << 63) - 1;

// The longest --status --wait, in seconds: a day, as the longest duration
// elsewhere.
inline constexpr std::uint64_t max_wait_seconds = 86400;
// How many of each action log's last lines --logs prints without --lines,
// and the most it takes: more than any screen, and the reading stays
// bounded.
inline constexpr std::uint64_t default_tail_lines = 10;
inline constexpr std::uint64_t max_tail_lines = 100000;

// A whole number of milliseconds from 1 to max_duration_ms, written in
// decimal digits only; nothing for anything else.
[[nodiscard]] std::optional<std::int64_t> parse_duration_ms(std::string_view text);

// A whole number of bytes from 0 to max_action_log_max_bytes, in decimal
// digits only; nothing for anything else.
[[nodiscard]] std::optional<std::uint64_t> parse_log_max_bytes(std::string_view text);

}  // namespace kelo_proc_dev
