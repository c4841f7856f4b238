#include <openrpc/json_text.hpp>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstddef>

namespace openrpc {
namespace {

constexpr std::size_t nowhere = std::string_view::npos;

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_blanks(std::string_view json, std::size_t at) {
  while (at < json.size() && is_blank(json[at]))
    ++at;
  return at;
}

// `at` is on the opening quote of a string; the index just after its closing
// quote, or nowhere.
std::size_t string_end(std::string_view json, std::size_t at) {
  for (++at; at < json.size(); ++at) {
    if (json[at] == '\\') {
      ++at;
    } else if (json[at] == '"') {
      return at + 1;
    }
  }
  return nowhere;
}

// `at` is on the first character of a value; the index just after it, or
// nowhere. Nesting is counted, not recursed into, so any depth costs no
// stack.
std::size_t value_end(std::string_view json, std::size_t at) {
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

// `token` is a whole string token, quotes included.
bool key_is(std::string_view token, std::string_view key) {
  const std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos)
    return inner == key;
  boost::system::error_code ec;
  const boost::json::value decoded = boost::json::parse(token, ec);
  const boost::json::string* text = decoded.if_string();
  return !ec && text != nullptr && *text == key;
}

}  // namespace

JsonText::JsonText(const boost::json::value& document) : text_(boost::json::serialize(document)) {}

JsonText JsonText::compact(std::string_view source) {
  std::string text;
  text.reserve(source.size());
  for (std::size_t at = 0; at < source.size();) {
    if (source[at] == '"') {
      const std::size_t end = string_end(source, at);
      const std::size_t stop = end == nowhere ? source.size() : end;
      text.append(source.substr(at, stop - at));
      at = stop;
      continue;
    }
    if (!is_blank(source[at]))
      text.push_back(source[at]);
    ++at;
  }
  return JsonText(std::move(text));
}

std::optional<std::string_view> member_source(std::string_view json, std::string_view key) {
  std::size_t at = skip_blanks(json, 0);
  if (at >= json.size() || json[at] != '{')
    return std::nullopt;
  at = skip_blanks(json, at + 1);
  if (at < json.size() && json[at] == '}')
    return std::nullopt;
  std::optional<std::string_view> found;
  for (;;) {
    if (at >= json.size() || json[at] != '"')
      return std::nullopt;
    const std::size_t key_end = string_end(json, at);
    if (key_end == nowhere)
      return std::nullopt;
    const std::string_view token = json.substr(at, key_end - at);
    at = skip_blanks(json, key_end);
    if (at >= json.size() || json[at] != ':')
      return std::nullopt;
    at = skip_blanks(json, at + 1);
    const std::size_t end = value_end(json, at);
    if (end == nowhere)
      return std::nullopt;
    if (key_is(token, key))
      found = json.substr(at, end - at);
    at = skip_blanks(json, end);
    if (at >= json.size())
      return std::nullopt;
    if (json[at] == '}')
      return found;
    if (json[at] != ',')
      return std::nullopt;
    at = skip_blanks(json, at + 1);
  }
}

}  // namespace openrpc
