#include <openrpc/json_source.hpp>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>

#include <limits>

namespace openrpc {
namespace {

using boost::system::error_code;
constexpr std::size_t nowhere = std::string_view::npos;

using json_scan::is_blank;

std::size_t skip_blanks(std::string_view json, std::size_t at) {
  while (at < json.size() && is_blank(json[at]))
    ++at;
  return at;
}

// Takes every event and keeps nothing: the parser checks the text, and
// nothing is built from it.
struct Validator {
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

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

unsigned hex4(std::string_view digits) {
  unsigned code = 0;
  for (const char c : digits.substr(0, 4))
    code = code * 16 + hex_digit(c);
  return code;
}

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

bool is_number_start(char c) {
  return c == '-' || (c >= '0' && c <= '9');
}

// A small number parsed; the text is a valid number token.
boost::json::value number(std::string_view token) {
  error_code ignored;
  return boost::json::parse(boost::json::string_view(token.data(), token.size()), ignored);
}

}  // namespace

std::optional<JsonSyntaxError> validate_json(std::string_view json,
                                             const boost::json::parse_options& options) {
  boost::json::basic_parser<Validator> parser(options);
  error_code ec;
  // As boost::json::stream_parser's write and finish: the bytes read up to
  // the error are where it is.
  const std::size_t used = parser.write_some(true, json.data(), json.size(), ec);
  if (!ec && used < json.size())
    ec = boost::json::error::extra_data;
  if (!ec)
    parser.write_some(false, nullptr, 0, ec);
  if (ec)
    return JsonSyntaxError{ec, used};
  return std::nullopt;
}

JsonElements::JsonElements(std::string_view container) noexcept : json_(container), at_(1) {}

std::optional<JsonElements::Element> JsonElements::next() {
  at_ = skip_blanks(json_, at_);
  if (at_ < json_.size() && json_[at_] == ',')
    at_ = skip_blanks(json_, at_ + 1);
  if (at_ >= json_.size() || json_[at_] == ']' || json_[at_] == '}')
    return std::nullopt;
  Element element;
  if (json_.front() == '{') {
    const std::size_t key_end = json_scan::string_end(json_, at_);
    if (key_end == nowhere)
      return std::nullopt;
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

std::string unescape(std::string_view token) {
  const std::string_view inner = token.substr(1, token.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '\\') {
      out += inner[i];
      continue;
    }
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

JsonError source_mismatch(std::string_view expected, std::string_view value) {
  // A stand-in of the same kind: only the kind is named.
  switch (value.front()) {
    case '{':
      return mismatch(expected, boost::json::object());
    case '[':
      return mismatch(expected, boost::json::array());
    case '"':
      return mismatch(expected, boost::json::string());
    case 't':
    case 'f':
      return mismatch(expected, boost::json::value(false));
    case 'n':
      return mismatch(expected, boost::json::value(nullptr));
    default:
      return mismatch(expected, number(value));
  }
}

JsonResult<bool> source_bool(std::string_view value) {
  if (value == "true")
    return true;
  if (value == "false")
    return false;
  return source_mismatch("a boolean", value);
}

JsonResult<std::int64_t> source_int64(std::string_view value) {
  if (!is_number_start(value.front()))
    return source_mismatch("a signed 64-bit integer", value);
  return read_int64(number(value));
}

JsonResult<std::uint64_t> source_uint64(std::string_view value) {
  if (!is_number_start(value.front()))
    return source_mismatch("an unsigned 64-bit integer", value);
  return read_uint64(number(value));
}

JsonResult<std::string> source_string(std::string_view value) {
  if (value.front() != '"')
    return source_mismatch("a string", value);
  return json_scan::unescape(value);
}

JsonResult<boost::json::value> source_value(std::string_view value) {
  // Checked already, depth included: no limit of the parser's own applies.
  boost::json::parse_options options;
  options.max_depth = std::numeric_limits<std::size_t>::max();
  error_code ignored;
  return boost::json::parse(boost::json::string_view(value.data(), value.size()), ignored, {},
                            options);
}

}  // namespace json_detail
}  // namespace openrpc
