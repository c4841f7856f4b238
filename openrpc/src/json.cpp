#include <openrpc/json.hpp>

#include <boost/json/string_view.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace openrpc {

std::string JsonError::message() const {
  if (path.empty())
    return what;
  return fmt::format("{}: {}", path, what);
}

// Called from the inside out: "[2]" within "items" becomes "items[2]", and that within "params"
// becomes "params.items[2]". An index segment brings its own bracket, so it takes no dot.
JsonError JsonError::within(std::string_view segment) && {
  if (path.empty()) {
    path.assign(segment);
  } else if (path.front() == '[') {
    path.insert(0, segment);
  } else {
    path.insert(path.begin(), '.');
    path.insert(0, segment);
  }
  return std::move(*this);
}

// The identifier is written without escaping, so it must hold no quote, backslash or control
// character.
void JsonWriter::key(std::string_view identifier) {
  out_.push_back('"');
  out_.append(identifier);
  out_.append("\":");
}

namespace {

// Whether any of the eight bytes at `bytes` is below 0x20, '"' or '\\':
// subtracting 0x20 from each byte borrows into the high bit of one below it,
// and the classic test for a zero byte finds '"' and '\\' in the word xor
// each. A word with a byte from 0xA0 up is also sent the byte-wise way.
bool needs_escape(const char* bytes) {
  std::uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  constexpr std::uint64_t ones = 0x0101010101010101U;
  constexpr std::uint64_t highs = 0x8080808080808080U;
  const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t below_space = (word - ones * 0x20) & highs;
  return (below_space | has_zero(word ^ (ones * '"')) | has_zero(word ^ (ones * '\\'))) != 0;
}

}  // namespace

// Written directly, run by run, without a serializer's state between calls:
// only '"', '\\' and the characters below 0x20 are escaped, with the short
// forms where JSON has them and lower-case \u00XX otherwise.
void JsonWriter::string(std::string_view text) {
  constexpr std::string_view hex = "0123456789abcdef";
  out_.reserve(out_.size() + text.size() + 2);
  out_.push_back('"');
  std::size_t run = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Eight bytes at a time while none of them needs an escape.
    while (text.size() - at >= sizeof(std::uint64_t) && !needs_escape(text.data() + at))
      at += sizeof(std::uint64_t);
    if (at == text.size())
      break;
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x20 && c != '"' && c != '\\')
      continue;
    out_.append(text.data() + run, at - run);
    run = at + 1;
    switch (c) {
      case '"':
        out_.append("\\\"");
        break;
      case '\\':
        out_.append("\\\\");
        break;
      case '\b':
        out_.append("\\b");
        break;
      case '\f':
        out_.append("\\f");
        break;
      case '\n':
        out_.append("\\n");
        break;
      case '\r':
        out_.append("\\r");
        break;
      case '\t':
        out_.append("\\t");
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
        out_.append(escape, sizeof escape);
      }
    }
  }
  out_.append(text.data() + run, text.size() - run);
  out_.push_back('"');
}

void JsonWriter::value(const boost::json::value& json) {
  serializer_.reset(&json);
  drain(64);
}

void JsonWriter::integer(std::int64_t number) {
  const fmt::format_int digits(number);
  out_.append(digits.data(), digits.size());
}

void JsonWriter::integer(std::uint64_t number) {
  const fmt::format_int digits(number);
  out_.append(digits.data(), digits.size());
}

void JsonWriter::boolean(bool flag) {
  out_.append(flag ? "true" : "false");
}

// Lets the serializer write straight into the tail of the buffer; it resumes
// where it stopped when the room runs out (escapes make text longer).
void JsonWriter::drain(std::size_t size_hint) {
  std::size_t room = std::max<std::size_t>(size_hint, 16);
  while (!serializer_.done()) {
    const std::size_t used = out_.size();
    // The buffer grows by the whole room first, and the second resize cuts off what the serializer
    // left unused.
    out_.resize(used + room);
    const auto written = serializer_.read(out_.data() + used, room);
    out_.resize(used + written.size());
    room *= 2;
  }
}

namespace json_detail {

namespace {

std::string_view kind_name(boost::json::kind kind) {
  switch (kind) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "a boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
      return "an integer";
    // The parser hands over fractions and exponents as doubles, and
    // integers beyond 64 bits too, which the reader names as such first.
    case boost::json::kind::double_:
      return "a floating-point number";
    case boost::json::kind::string:
      return "a string";
    case boost::json::kind::array:
      return "an array";
    case boost::json::kind::object:
      return "an object";
  }
  return "an unknown value";
}

}  // namespace

JsonError mismatch(std::string_view expected, boost::json::kind found) {
  return JsonError{{}, fmt::format("expected {}, got {}", expected, kind_name(found))};
}

JsonError out_of_signed_range(std::uint64_t number) {
  return JsonError{{}, fmt::format("integer {} is out of the signed 64-bit range", number)};
}

JsonError negative_unsigned(std::int64_t number) {
  return JsonError{{}, fmt::format("expected an unsigned integer, got {}", number)};
}

JsonError beyond_range(std::string_view expected) {
  return JsonError{{}, fmt::format("expected {}, got an integer beyond its range", expected)};
}

bool integer_beyond_64_bits(double number) noexcept {
  constexpr double two_to_63 = 9223372036854775808.0;
  constexpr double two_to_64 = 18446744073709551616.0;
  return (number <= -two_to_63 || number >= two_to_64) && std::trunc(number) == number;
}

// The path starts as the key itself, so the enclosing levels still go in front of it.
JsonError missing_member(std::string_view key, bool is_null) {
  return JsonError{std::string(key),
                   is_null ? "required member is null" : "missing required member"};
}

std::string index_segment(std::size_t index) {
  return fmt::format("[{}]", index);
}

}  // namespace json_detail
}  // namespace openrpc
