/*
 * Parses comma-separated filter text into a list of directives and looks up the level for a target
 * in that list. Each trimmed piece becomes one directive or makes the whole parse fail. Directives
 * keep the order of the text, which the lookup relies on to settle ties. The fallback text goes
 * through the same parser as a given value.
 */
#include "log_filter.hpp"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace kelo_orv {
namespace {

using spdlog::level::level_enum;

constexpr std::string_view default_filter = "info";

// Blanks around a target or a level are not part of it.
std::string_view trim(std::string_view text) {
  return boost::algorithm::trim_copy_if(text, boost::algorithm::is_any_of(" \t"));
}

std::optional<level_enum> parse_level(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, level_enum>, 6> names{{
      {"trace", level_enum::trace},
      {"debug", level_enum::debug},
      {"info", level_enum::info},
      {"warn", level_enum::warn},
      {"error", level_enum::err},
      {"off", level_enum::off},
  }};
  for (const auto& [name, level] : names) {
    if (boost::beast::iequals(text, name))
      return level;
  }
  return std::nullopt;
}

// Targets are module paths: words of letters, digits and '_' joined by "::".
bool is_target(std::string_view text) {
  if (text.empty())
    return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':';
  });
}

// The first '=' splits the piece, so "a=b=info" has the level text "b=info" and is refused.
// "=info" is refused too, as an empty target is no target; an empty target in the result therefore
// marks a bare level.
std::optional<LogDirective> parse_directive(std::string_view piece) {
  const std::size_t equals = piece.find('=');
  if (equals == piece.npos) {
    auto level = parse_level(piece);
    if (!level)
      return std::nullopt;
    return LogDirective{{}, *level};
  }
  const std::string_view target = trim(piece.substr(0, equals));
  auto level = parse_level(trim(piece.substr(equals + 1)));
  if (!is_target(target) || !level)
    return std::nullopt;
  return LogDirective{std::string(target), *level};
}

// The match must end at a "::" boundary: "a" covers "a" and "a::b", but not "ab", where "b" is
// left over.
bool covers(std::string_view directive_target, std::string_view target) {
  if (!target.starts_with(directive_target))
    return false;
  const std::string_view rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

level_enum LogFilter::level_for(std::string_view target) const {
  if (directives.empty())
    return level_enum::err;
  // A bare level can replace only another bare level, while a covering target replaces a bare
  // level or a target no longer than itself, so the later of two equals wins. With
  // "warn,a=debug,info", target "a::b" gets debug and target "c" gets info.
  const LogDirective* best = nullptr;
  for (const LogDirective& directive : directives) {
    if (directive.target.empty()) {
      if (best == nullptr || best->target.empty())
        best = &directive;
    } else if (covers(directive.target, target) &&
               (best == nullptr || directive.target.size() >= best->target.size())) {
      best = &directive;
    }
  }
  return best == nullptr ? level_enum::off : best->level;
}

std::optional<LogFilter> parse_log_filter(std::string_view filter_text) {
  LogFilter filter;
  while (true) {
    const std::size_t comma = filter_text.find(',');
    const std::string_view piece = trim(filter_text.substr(0, comma));
    if (!piece.empty()) {
      auto directive = parse_directive(piece);
      if (!directive)
        return std::nullopt;
      filter.directives.push_back(std::move(*directive));
    }
    // Checked after the piece is handled, so the text behind the last comma counts too. Empty text
    // gives one empty piece, which is skipped, and so a filter without directives.
    if (comma == filter_text.npos)
      return filter;
    filter_text.remove_prefix(comma + 1);
  }
}

LogFilter log_filter_from(const std::optional<std::string>& value) {
  if (value) {
    if (auto filter = parse_log_filter(*value))
      return std::move(*filter);
  }
  // Dereferenced unchecked: default_filter must stay a text that parses.
  return *parse_log_filter(default_filter);
}

}  // namespace kelo_orv
