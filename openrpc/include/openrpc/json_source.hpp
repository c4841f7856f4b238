// Described records read straight from JSON text, for the replies of the
// process manager: the text is validated by the parser first, without a
// document being built, and each record then takes its members from the
// text. A member the record lacks is stepped over in the text, never built,
// so a reply costs its bytes and the record, whatever else it holds. The
// rules are those of read_json (json.hpp), written once for both.
#pragma once

#include <openrpc/json.hpp>

#include <boost/json/kind.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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
// The index in `keys` of the key `token` spells, or keys.size().
[[nodiscard]] std::size_t key_index(std::string_view token, std::span<const std::string_view> keys);
// What the parser makes of a whole, valid number token: int64 for an
// integer that fits, uint64 for a larger one, double for the rest.
[[nodiscard]] boost::json::kind number_kind(std::string_view token) noexcept;
// The decoded text of a whole, valid string token.
[[nodiscard]] std::string unescape(std::string_view token);

}  // namespace json_scan

namespace json_detail {

// The text of one value that validate_json has accepted, as the reader's
// input (json.hpp). A record's members are found in one pass over the text;
// what the record does not name is stepped over, and nothing is decoded
// until the rules ask for it.
class TextValue {
 public:
  TextValue() = default;  // empty: a member that is missing
  // `text` is the value alone, without blanks around it.
  explicit TextValue(std::string_view text) noexcept : text_(text) {}

  class Items {
   public:
    explicit Items(std::string_view array) noexcept : elements_(array) {}
    // Counting the items would be a pass of its own.
    [[nodiscard]] static std::size_t size() noexcept { return 0; }
    [[nodiscard]] bool next() {
      at_ = elements_.next();
      return at_.has_value();
    }
    [[nodiscard]] TextValue value() const noexcept { return TextValue(at_->value); }

   private:
    JsonElements elements_;
    std::optional<JsonElements::Element> at_;
  };

  // The members as the parser keeps them: of duplicate keys the last value
  // counts, in the place of the first, so that a map reads alike from the
  // text and from its document.
  class Entries {
   public:
    explicit Entries(std::string_view object) {
      JsonElements elements(object);
      while (const auto element = elements.next()) {
        const auto [at, added] =
            places_.try_emplace(json_scan::unescape(element->key), members_.size());
        if (added)
          members_.emplace_back(&at->first, TextValue(element->value));
        else
          members_[at->second].second = TextValue(element->value);
      }
    }
    [[nodiscard]] bool next() noexcept {
      if (next_ == members_.size())
        return false;
      ++next_;
      return true;
    }
    [[nodiscard]] std::string key() const { return *members_[next_ - 1].first; }
    [[nodiscard]] TextValue value() const noexcept { return members_[next_ - 1].second; }

   private:
    // The keys live in the nodes of places_, which stay where they are.
    std::unordered_map<std::string, std::size_t> places_;
    std::vector<std::pair<const std::string*, TextValue>> members_;
    std::size_t next_ = 0;
  };

  explicit operator bool() const noexcept { return !text_.empty(); }
  [[nodiscard]] boost::json::kind kind() const noexcept {
    switch (text_.front()) {
      case '{':
        return boost::json::kind::object;
      case '[':
        return boost::json::kind::array;
      case '"':
        return boost::json::kind::string;
      case 't':
      case 'f':
        return boost::json::kind::bool_;
      case 'n':
        return boost::json::kind::null;
      default:
        return json_scan::number_kind(text_);
    }
  }
  [[nodiscard]] bool is_null() const noexcept { return text_.front() == 'n'; }
  [[nodiscard]] std::optional<bool> if_bool() const noexcept {
    if (text_.front() == 't')
      return true;
    if (text_.front() == 'f')
      return false;
    return std::nullopt;
  }
  [[nodiscard]] std::optional<std::int64_t> if_int64() const noexcept;
  [[nodiscard]] std::optional<std::uint64_t> if_uint64() const noexcept;
  [[nodiscard]] bool beyond_64_bits() const noexcept;
  [[nodiscard]] std::optional<std::string> if_string() const;
  [[nodiscard]] boost::json::value document() const;
  [[nodiscard]] JsonSource source() const noexcept { return JsonSource{text_}; }
  [[nodiscard]] Items items() const noexcept { return Items(text_); }
  [[nodiscard]] Entries entries() const { return Entries(text_); }

  template <std::size_t N>
  [[nodiscard]] std::array<TextValue, N> find(const std::array<std::string_view, N>& keys) const {
    std::array<TextValue, N> found{};
    JsonElements elements(text_);
    while (const auto element = elements.next()) {
      const std::size_t index = json_scan::key_index(element->key, keys);
      if (index < N)
        found[index] = TextValue(element->value);
    }
    return found;
  }

 private:
  std::string_view text_;
};

}  // namespace json_detail

// Reads a T from the text of one JSON value that validate_json has
// accepted, by the rules of read_json.
template <class T>
[[nodiscard]] JsonResult<T> read_json_source(std::string_view json) {
  return json_detail::read_value<T>(json_detail::TextValue(json_scan::trim(json)));
}

}  // namespace openrpc
