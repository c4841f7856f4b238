#include <kelo_proc_dev/limits.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kelo_proc_dev {

std::optional<std::int64_t> parse_duration_ms(std::string_view text) {
  // from_chars alone would take a leading '-'; only digits are a duration.
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
  if (!digits)
    return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size())
    return std::nullopt;
  if (value < 1 || value > max_duration_ms)
    return std::nullopt;
  return value;
}

}  // namespace kelo_proc_dev
