/*
 * Makes compact JSON text and looks up one member of an object without building a document. Both
 * work on the source bytes, using the scanner to step over strings, so numbers and escapes stay
 * exactly as they were written.
 */
#include <openrpc/json_source.hpp>
#include <openrpc/json_text.hpp>

#include <boost/json/serialize.hpp>

#include <cstddef>

namespace openrpc {
namespace {

using json_scan::is_blank;

}  // namespace

JsonText::JsonText(const boost::json::value& document) : text_(boost::json::serialize(document)) {}

JsonText JsonText::compact(std::string_view source) {
  std::string text;
  text.reserve(source.size());
  for (std::size_t at = 0; at < source.size();) {
    if (source[at] == '"') {
      const std::size_t end = json_scan::string_end(source, at);
      // A string without an end is copied through to the last byte.
      const std::size_t stop = end == std::string_view::npos ? source.size() : end;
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
  json = json_scan::trim(json);
  if (json.empty() || json.front() != '{')
    return std::nullopt;
  // The walk goes on after a match, so the last duplicate wins: {"a":1,"a":2} gives 2.
  std::optional<std::string_view> found;
  JsonElements elements(json);
  while (const auto element = elements.next()) {
    if (json_scan::key_is(element->key, key))
      found = element->value;
  }
  return found;
}

}  // namespace openrpc
