/*
 * Checks JSON text with Boost.JSON's push parser, then reads values straight out of that text as
 * slices, without building a document unless one is asked for. Validation comes first: the
 * scanners behind it look only for quotes, brackets, commas and blanks, and the decoders index
 * into escapes without checking them, so both rely on text the parser has accepted. A container is
 * walked one element at a time, each step using the scanners to find where a key or value ends.
 * The resulting token is then classified by its first character and decoded on demand.
 */
#include <openrpc/json_source.hpp>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>

#include <charconv>
#include <limits>

namespace openrpc {
namespace {

using boost::system::error_code;
constexpr std::size_t nowhere = std::string_view::npos;

using json_scan::is_blank;

// Gives json.size() when only blanks remain, and returns a start beyond the end unchanged, so
// callers may step past a character without checking bounds first.
std::size_t skip_blanks(std::string_view json, std::size_t at) {
  while (at < json.size() && is_blank(json[at]))
    ++at;
  return at;
}

// Takes every event and keeps nothing: the parser checks the text, and
// nothing is built from it.
struct Validator {
  // basic_parser reads these four limits from its handler and fails on anything larger; the
  // highest size_t leaves length unrestricted here.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  // Returning true tells the parser to go on; false from any of these would stop it in the middle
  // of the text.
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t, error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t, error_code&) { return true; }
  bool on_string_part(boost::json::string_view, std::size_t, error_code&) { return true; }
  bool on_string(boost::json::string_view, std::size_t, error_code&) { return true; }
  bool on_key_part(boost::json::string_view, std::size_t, error_code&) { return true; }
  bool on_key(boost::json::string_view, std::size_t, error_code&) { return true; }
  bool on_number_part(boost::json::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, error_code&) { return true; }
  bool on_uint64(std::uint64_t, boost::json::string_view, error_code&) { return true; }
  bool on_double(double, boost::json::string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, error_code&) { return true; }
  bool on_comment(boost::json::string_view, error_code&) { return true; }
};

unsigned hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f')
    return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

// Reads up to four hex digits, most significant first: "00e9" gives 0xE9. Characters are not
// checked, as hex_digit takes whatever is not 0-9 or a-f for A-F.
unsigned hex4(std::string_view digits) {
  unsigned code = 0;
  for (const char c : digits.substr(0, 4))
    code = code * 16 + hex_digit(c);
  return code;
}

// The lead byte's high bits announce the length and each following byte carries six bits. U+20AC
// takes the three-byte branch: 0xE0 | 2, 0x80 | 0x02, 0x80 | 0x2C, that is E2 82 AC.
void append_utf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// In valid JSON no other kind of value begins with these characters, so one look at the first
// tells a number from the rest.
bool is_number_start(char c) {
  return c == '-' || (c >= '0' && c <= '9');
}

// A number token as the parser reads it: an integer without a fraction or
// an exponent is an int64 when it fits (down to -2^63), a uint64 when only
// that fits, and a double like any other number beyond.
struct Number {
  boost::json::kind kind = boost::json::kind::double_;
  // Holds the absolute value, and only when kind is an integer kind; it stays 0 for a double.
  std::uint64_t magnitude = 0;
  bool negative = false;
};

// The token must not be empty. The result starts out as a double, so each early return below means
// "not a 64-bit integer".
Number read_number(std::string_view token) noexcept {
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  constexpr auto int64_most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  Number number;
  std::size_t at = 0;
  if (token.front() == '-') {
    number.negative = true;
    at = 1;
  }
  std::uint64_t magnitude = 0;
  for (; at < token.size(); ++at) {
    const char c = token[at];
    if (c < '0' || c > '9')
      return number;  // a fraction or an exponent
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since the product itself could wrap. With 1844674407370955161
    // read so far, a next digit 5 gives exactly 2^64 - 1 and passes, while a 6 is turned away.
    if (magnitude > (most - digit) / 10)
      return number;  // beyond 64 bits
    magnitude = magnitude * 10 + digit;
  }
  number.magnitude = magnitude;
  if (number.negative) {
    // The negative side reaches one further than the positive: -9223372036854775808 is an int64,
    // -9223372036854775809 stays a double.
    if (magnitude <= int64_most + 1)
      number.kind = boost::json::kind::int64;
  } else {
    number.kind = magnitude <= int64_most ? boost::json::kind::int64 : boost::json::kind::uint64;
  }
  return number;
}

}  // namespace

std::optional<JsonSyntaxError> validate_json(std::string_view json,
                                             const boost::json::parse_options& options) {
  boost::json::basic_parser<Validator> parser(options);
  error_code ec;
  // As boost::json::stream_parser's write and finish: the bytes read up to
  // the error are where it is.
  const std::size_t used = parser.write_some(true, json.data(), json.size(), ec);
  // The parser stops without an error after one complete value and the blanks behind it, so
  // leftover bytes must be made an error here: `{} x` stops at 3 of 4 bytes.
  if (!ec && used < json.size())
    ec = boost::json::error::extra_data;
  // The first call announced more input, which leaves a number at the end open, as in `12`. This
  // empty last call closes it, and reports a text that was cut off as incomplete.
  if (!ec)
    parser.write_some(false, nullptr, 0, ec);
  if (ec)
    return JsonSyntaxError{ec, used};
  return std::nullopt;
}

// Starts just past the opening bracket. The container must begin with that bracket, not with
// blanks, because next() tells object from array by the first character.
JsonElements::JsonElements(std::string_view container) noexcept : json_(container), at_(1) {}

// Each call leaves at_ right behind the value, and the next one skips the comma. In `{"a": 1, "b":
// 2}` the first call yields key `"a"` and value `1` and stops at 7, on the comma.
std::optional<JsonElements::Element> JsonElements::next() {
  at_ = skip_blanks(json_, at_);
  if (at_ < json_.size() && json_[at_] == ',')
    at_ = skip_blanks(json_, at_ + 1);
  // at_ stays on the closing bracket, so calls after the last element keep returning nothing.
  if (at_ >= json_.size() || json_[at_] == ']' || json_[at_] == '}')
    return std::nullopt;
  Element element;
  if (json_.front() == '{') {
    const std::size_t key_end = json_scan::string_end(json_, at_);
    if (key_end == nowhere)
      return std::nullopt;
    // The key keeps its quotes and escapes, the form that key_is and key_index expect.
    element.key = json_.substr(at_, key_end - at_);
    // Past the blanks, the colon and the blanks after it.
    at_ = skip_blanks(json_, skip_blanks(json_, key_end) + 1);
  }
  const std::size_t end = json_scan::value_end(json_, at_);
  if (end == nowhere)
    return std::nullopt;
  element.value = json_.substr(at_, end - at_);
  at_ = end;
  return element;
}

namespace json_scan {

std::size_t string_end(std::string_view json, std::size_t at) noexcept {
  for (++at; at < json.size(); ++at) {
    if (json[at] == '\\') {
      ++at;
    } else if (json[at] == '"') {
      return at + 1;
    }
  }
  return nowhere;
}

// `at` must be on the value's first character, not on a blank. Both bracket kinds share one depth
// count, which suffices because validation has already matched them.
std::size_t value_end(std::string_view json, std::size_t at) noexcept {
  if (at >= json.size())
    return nowhere;
  if (json[at] == '"')
    return string_end(json, at);
  if (json[at] == '{' || json[at] == '[') {
    std::size_t depth = 0;
    while (at < json.size()) {
      const char c = json[at];
      if (c == '"') {
        // Strings are jumped over whole so that brackets inside them do not count:
        // `[1,{"a":"]"}],2` ends at 13, not at the quoted bracket.
        at = string_end(json, at);
        if (at == nowhere)
          return nowhere;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return at + 1;
      }
      ++at;
    }
    return nowhere;
  }
  // A number or a literal runs up to the next structural character or blank.
  while (at < json.size() && !is_blank(json[at]) && json[at] != ',' && json[at] != '}' &&
         json[at] != ']')
    ++at;
  return at;
}

std::string_view trim(std::string_view json) noexcept {
  const std::size_t start = skip_blanks(json, 0);
  std::size_t end = json.size();
  while (end > start && is_blank(json[end - 1]))
    --end;
  return json.substr(start, end - start);
}

bool key_is(std::string_view token, std::string_view key) {
  const std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos)
    return inner == key;
  return unescape(token) == key;
}

// Returns keys.size() when nothing matches, so the caller must compare before indexing. Among
// equal keys the first wins.
std::size_t key_index(std::string_view token, std::span<const std::string_view> keys) {
  const auto index_of = [&](std::string_view key) {
    std::size_t index = 0;
    while (index < keys.size() && keys[index] != key)
      ++index;
    return index;
  };
  const std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos)
    return index_of(inner);
  return index_of(unescape(token));
}

boost::json::kind number_kind(std::string_view token) noexcept {
  return read_number(token).kind;
}

std::string unescape(std::string_view token) {
  const std::string_view inner = token.substr(1, token.size() - 2);
  std::string out;
  // Enough for the whole result, since no escape decodes to more bytes than it takes: six become
  // at most three, and a surrogate pair's twelve become four.
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '\\') {
      out += inner[i];
      continue;
    }
    // A backslash is never the last character of an accepted string, so this index stays inside.
    const char escape = inner[++i];
    switch (escape) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        unsigned code = hex4(inner.substr(i + 1));
        i += 4;
        // The parser has accepted the text, so a high surrogate is followed
        // by the escape of a low one.
        if (code >= 0xD800 && code <= 0xDBFF) {
          const unsigned low = hex4(inner.substr(i + 3));
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        append_utf8(out, code);
        break;
      }
      default:  // '"', '\\', '/'
        out += escape;
    }
  }
  return out;
}

}  // namespace json_scan

namespace json_detail {

std::optional<std::int64_t> TextValue::if_int64() const noexcept {
  if (!is_number_start(text_.front()))
    return std::nullopt;
  const Number number = read_number(text_);
  if (number.kind != boost::json::kind::int64)
    return std::nullopt;
  // Two's complement takes -2^63, whose magnitude no int64 holds.
  return static_cast<std::int64_t>(number.negative ? std::uint64_t{0} - number.magnitude
                                                   : number.magnitude);
}

// Answers only for values above the int64 range: `5` gives nothing here and is found by if_int64
// instead.
std::optional<std::uint64_t> TextValue::if_uint64() const noexcept {
  if (!is_number_start(text_.front()))
    return std::nullopt;
  const Number number = read_number(text_);
  if (number.kind != boost::json::kind::uint64)
    return std::nullopt;
  return number.magnitude;
}

// Read by value, as the document's double would be: an integer of any
// length, and a fraction or an exponent that comes to an integer beyond
// the range, are beyond it; one that overflows a double is too, unless its
// exponent is negative (it then underflows to zero).
bool TextValue::beyond_64_bits() const noexcept {
  if (!is_number_start(text_.front()) || read_number(text_).kind != boost::json::kind::double_)
    return false;
  // Digits alone that still were not an integer kind can only have overflowed 64 bits.
  if (text_.find_first_of(".eE") == std::string_view::npos)
    return true;
  double value = 0;
  const auto [end, error] = std::from_chars(text_.data(), text_.data() + text_.size(), value);
  // So `1e400` is beyond the range and `1e-400` is not.
  if (error == std::errc::result_out_of_range)
    return text_.find("e-") == std::string_view::npos && text_.find("E-") == std::string_view::npos;
  return error == std::errc{} && integer_beyond_64_bits(value);
}

std::optional<std::string> TextValue::if_string() const {
  if (text_.front() != '"')
    return std::nullopt;
  return json_scan::unescape(text_);
}

// Parses anew on each call.
boost::json::value TextValue::document() const {
  // Checked already, depth included: no limit of the parser's own applies.
  boost::json::parse_options options;
  options.max_depth = std::numeric_limits<std::size_t>::max();
  error_code ignored;
  return boost::json::parse(boost::json::string_view(text_.data(), text_.size()), ignored, {},
                            options);
}

}  // namespace json_detail
}  // namespace openrpc
