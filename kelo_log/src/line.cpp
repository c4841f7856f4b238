/*
 * Turns an event into one finished line of text, newline included. The full form strings together
 * time, level, target and message, with optional ANSI colours around all but the message. The
 * journal form holds just a numeric priority and the message.
 */
#include <kelo_log/line.hpp>

#include <fmt/format.h>

#include <iterator>

namespace kelo_log {
namespace {

using spdlog::level::level_enum;

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view unknown_time = "<unknown time>";

struct LevelStyle {
  std::string_view text;  // right-aligned in five columns
  std::string_view colour;
};

LevelStyle style_of(level_enum level) {
  switch (level) {
    case level_enum::trace:
      return {"TRACE", "\x1b[35m"};
    case level_enum::debug:
      return {"DEBUG", "\x1b[34m"};
    case level_enum::info:
      return {" INFO", "\x1b[32m"};
    case level_enum::warn:
      return {" WARN", "\x1b[33m"};
    case level_enum::err:
    case level_enum::critical:
    case level_enum::off:
    case level_enum::n_levels:
      break;
  }
  // Shared by err, critical, off and n_levels, and by a value outside the enumeration.
  return {"ERROR", "\x1b[31m"};
}

void append_time(fmt::memory_buffer& out, const std::optional<timespec>& time) {
  std::tm utc{};
  // gmtime_r returns null when the year does not fit into tm_year; a negative tv_nsec would put a
  // minus sign into the fraction.
  if (!time || time->tv_nsec < 0 || ::gmtime_r(&time->tv_sec, &utc) == nullptr) {
    out.append(unknown_time);
    return;
  }
  // tm_year counts from 1900 and tm_mon from 0. Integer division cuts the fraction to
  // microseconds: 123456789 ns gives 123456, and 999 ns gives 000000.
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                 utc.tm_sec, time->tv_nsec / 1000);
}

// The callable appends to `out` itself, so paint, text and reset land in order without a temporary
// string.
void append_painted(fmt::memory_buffer& out, std::string_view paint, bool colour,
                    auto&& append_text) {
  if (colour)
    out.append(paint);
  append_text();
  if (colour)
    out.append(reset);
}

}  // namespace

std::string format_line(const Event& event, bool colour) {
  fmt::memory_buffer out;
  const LevelStyle level = style_of(event.level);
  append_painted(out, dim, colour, [&] { append_time(out, event.time); });
  out.push_back(' ');
  append_painted(out, level.colour, colour, [&] { out.append(level.text); });
  out.push_back(' ');
  append_painted(out, dim, colour, [&] {
    out.append(event.target);
    out.push_back(':');
  });
  out.push_back(' ');
  out.append(event.message);
  out.push_back('\n');
  return fmt::to_string(out);
}

std::string format_journal_line(const Event& event) {
  return fmt::format("<{}>{}\n", journal_priority(event.level), event.message);
}

// Uses the syslog scale, where a smaller number is more urgent. Unlike style_of, it keeps critical
// (2) apart from err (3).
int journal_priority(level_enum level) {
  switch (level) {
    case level_enum::trace:
    case level_enum::debug:
      return 7;
    case level_enum::info:
      return 6;
    case level_enum::warn:
      return 4;
    case level_enum::critical:
      return 2;
    case level_enum::err:
    case level_enum::off:
    case level_enum::n_levels:
      break;
  }
  return 3;
}

}  // namespace kelo_log
