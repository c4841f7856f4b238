/*
 * Reads the numbers given as text and holds them to their limits. Both parsers share one digit
 * reader and answer nullopt for whatever they refuse, so a caller learns that a text is bad but
 * not why.
 */
#include <kelo_proc_dev/limits.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kelo_proc_dev {
namespace {

// from_chars alone would take a leading '-'; only digits are a count.
template <typename Number>
std::optional<Number> digits_only(std::string_view text) {
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
  if (!digits)
    return std::nullopt;
  Number value = 0;
  // Overflow is reported as an error, not wrapped: twenty nines fit neither number type and give
  // nullopt.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::int64_t> parse_duration_ms(std::string_view text) {
  const auto value = digits_only<std::int64_t>(text);
  // Zero is refused here, so "0" gives nullopt while "007" gives 7.
  if (!value || *value < 1 || *value > max_duration_ms)
    return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_log_max_bytes(std::string_view text) {
  const auto value = digits_only<std::uint64_t>(text);
  // Zero passes, unlike for a duration: it is the value for no limit.
  if (!value || *value > max_action_log_max_bytes)
    return std::nullopt;
  return value;
}

}  // namespace kelo_proc_dev
