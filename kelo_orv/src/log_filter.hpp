// The log filter: which events pass, by target and level, as read from the
// KELO_LOG variable. A directive is a bare level ("debug", for every target)
// or target=level ("kelo_orv=warn"); the value holds directives separated by
// commas. Used by the logging set-up.
#pragma once

#include <spdlog/common.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo_orv {

struct LogDirective {
  std::string target;  // empty: every target
  spdlog::level::level_enum level = spdlog::level::info;
  friend bool operator==(const LogDirective&, const LogDirective&) = default;
};

struct LogFilter {
  std::vector<LogDirective> directives;

  // The least severe level that passes for events of `target`: the level of
  // the most specific directive naming the target or one of its parents
  // ("a" covers "a::b"), else of the last bare level, else nothing passes.
  // A filter without any directive lets errors through and nothing else.
  [[nodiscard]] spdlog::level::level_enum level_for(std::string_view target) const;
};

// Parses a filter text; nothing when any non-empty piece is not a
// directive. Levels are trace, debug, info, warn, error and off, in any case.
[[nodiscard]] std::optional<LogFilter> parse_log_filter(std::string_view filter_text);

// The filter for the value of KELO_LOG: "info" when it is unset, not UTF-8
// or does not parse; an empty value is a filter without directives.
[[nodiscard]] LogFilter log_filter_from(const std::optional<std::string>& value);

}  // namespace kelo_orv
