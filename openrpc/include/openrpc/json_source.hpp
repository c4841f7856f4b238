// Described records read straight from JSON text, for the replies of the
// process manager: the text is validated by the parser first, without a
// document being built, and each record then takes its members from the
// text. A member the record lacks is stepped over in the text, never built,
// so a reply costs its bytes and the record, whatever else it holds. The
// rules are those of read_json (json.hpp), texts of its errors included.
#pragma once

#include <openrpc/json.hpp>

#include <boost/describe/members.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace openrpc {

// The source text of one JSON value, kept as it was written: a record member
// of this type takes any value and holds where it is.
struct JsonSource {
  std::string_view text;
};

// Checks that `json` is one JSON value, as boost::json::parse would (strict,
// UTF-8 validated, surrounding whitespace allowed), without building it;
// on failure, the parser's error and the bytes it had read by then.
struct JsonSyntaxError {
  boost::system::error_code error;
  std::size_t at = 0;
};
[[nodiscard]] std::optional<JsonSyntaxError> validate_json(
    std::string_view json, const boost::json::parse_options& options);

// The items of an array or the members of an object, one after another, in
// text that validate_json has accepted. Nesting is stepped over, not
// recursed into, so any depth costs no stack.
class JsonElements {
 public:
  struct Element {
    std::string_view key;  // the key's token, quotes included; empty for an array item
    std::string_view value;
  };

  // `container` starts at its '[' or '{'.
  explicit JsonElements(std::string_view container) noexcept;

  [[nodiscard]] std::optional<Element> next();

 private:
  std::string_view json_;
  std::size_t at_;
};

namespace json_scan {

// Whitespace between JSON tokens.
[[nodiscard]] constexpr bool is_blank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// `at` is on the opening quote of a string; the index just after its
// closing quote, or npos when the text ends first.
[[nodiscard]] std::size_t string_end(std::string_view json, std::size_t at) noexcept;
// `at` is on the first character of a value; the index just after it, or
// npos when the text ends first.
[[nodiscard]] std::size_t value_end(std::string_view json, std::size_t at) noexcept;
[[nodiscard]] std::string_view trim(std::string_view json) noexcept;
// `token` is a whole key token; keys compare as decoded text.
[[nodiscard]] bool key_is(std::string_view token, std::string_view key);
// The decoded text of a whole, valid string token.
[[nodiscard]] std::string unescape(std::string_view token);

}  // namespace json_scan

namespace json_detail {

// Non-template pieces of the source reader, in json_source.cpp.
[[nodiscard]] JsonError source_mismatch(std::string_view expected, std::string_view value);
[[nodiscard]] JsonResult<bool> source_bool(std::string_view value);
[[nodiscard]] JsonResult<std::int64_t> source_int64(std::string_view value);
[[nodiscard]] JsonResult<std::uint64_t> source_uint64(std::string_view value);
[[nodiscard]] JsonResult<std::string> source_string(std::string_view value);
[[nodiscard]] JsonResult<boost::json::value> source_value(std::string_view value);

[[nodiscard]] inline bool is_null_source(std::string_view value) noexcept {
  return value == "null";
}

template <class T>
[[nodiscard]] JsonResult<T> read_source(std::string_view value);

template <class T>
[[nodiscard]] JsonResult<T> read_source_record(std::string_view value) {
  if (value.front() != '{')
    return source_mismatch("an object", value);
  using Members = members_of<T>;
  // Where each member's value is: of duplicate keys the last counts, as for
  // the parser.
  std::array<std::optional<std::string_view>, boost::mp11::mp_size<Members>::value> found{};
  JsonElements elements(value);
  while (const auto element = elements.next()) {
    std::size_t index = 0;
    boost::mp11::mp_for_each<Members>([&](auto member) {
      if (json_scan::key_is(element->key, wire_key(decltype(member)::name)))
        found[index] = element->value;
      ++index;
    });
  }
  T record{};
  std::optional<JsonError> failure;
  std::size_t index = 0;
  boost::mp11::mp_for_each<Members>([&](auto member) {
    const std::optional<std::string_view> source = found[index++];
    if (failure)
      return;
    constexpr std::string_view key = wire_key(decltype(member)::name);
    auto& field = record.*member.pointer;
    using Field = std::remove_cvref_t<decltype(field)>;
    // Missing and null are the same thing: absence.
    if (!source || is_null_source(*source)) {
      if constexpr (!is_optional<Field>::value) {
        failure = missing_member(key, source.has_value());
      }
      return;
    }
    auto read = [&] {
      if constexpr (is_optional<Field>::value) {
        return read_source<typename Field::value_type>(*source);
      } else {
        return read_source<Field>(*source);
      }
    }();
    if (!read) {
      failure = std::move(read.error()).within(key);
      return;
    }
    field = std::move(*read);
  });
  if (failure)
    return std::move(*failure);
  return record;
}

template <class T>
JsonResult<T> read_source(std::string_view value) {
  if constexpr (std::is_same_v<T, bool>) {
    return source_bool(value);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return source_int64(value);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return source_uint64(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return source_string(value);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return source_value(value);
  } else if constexpr (std::is_same_v<T, JsonSource>) {
    return JsonSource{value};
  } else if constexpr (is_vector<T>::value) {
    if (value.front() != '[')
      return source_mismatch("an array", value);
    T items;
    JsonElements elements(value);
    for (std::size_t i = 0; const auto element = elements.next(); ++i) {
      auto item = read_source<typename T::value_type>(element->value);
      if (!item)
        return std::move(item.error()).within(index_segment(i));
      items.push_back(std::move(*item));
    }
    return items;
  } else if constexpr (is_string_map<T>::value) {
    if (value.front() != '{')
      return source_mismatch("an object", value);
    T entries;
    JsonElements elements(value);
    while (const auto element = elements.next()) {
      std::string key = json_scan::unescape(element->key);
      auto item = read_source<typename T::mapped_type>(element->value);
      if (!item)
        return std::move(item.error()).within(key);
      entries.insert_or_assign(std::move(key), std::move(*item));
    }
    return entries;
  } else if constexpr (is_record<T>) {
    return read_source_record<T>(value);
  } else {
    static_assert(always_false<T>, "this type cannot be read from JSON");
  }
}

}  // namespace json_detail

// Reads a T from the text of one JSON value that validate_json has
// accepted, by the rules of read_json.
template <class T>
[[nodiscard]] JsonResult<T> read_json_source(std::string_view json) {
  return json_detail::read_source<T>(json_scan::trim(json));
}

}  // namespace openrpc
