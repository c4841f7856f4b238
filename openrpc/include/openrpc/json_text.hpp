// One JSON value kept as the text it was written in. A peer's error data is
// shown this way: parsed into a document, its numbers would lose their
// digits (1e400 becomes infinity, 0.25 comes back as 2.5E-1).
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace openrpc {

class JsonText {
 public:
  // The compact text of a document the program holds. Implicit, so that an
  // error can be built from a document, as tests and callers do.
  JsonText(const boost::json::value& document);  // NOLINT(google-explicit-constructor)

  // `source` is the text of one valid JSON value. The whitespace between its
  // tokens is dropped; every token, numbers and string escapes included,
  // stays as it was written.
  [[nodiscard]] static JsonText compact(std::string_view source);

  [[nodiscard]] const std::string& str() const noexcept { return text_; }

  friend bool operator==(const JsonText&, const JsonText&) = default;

 private:
  explicit JsonText(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// In `json`, the text of one valid JSON value: the source of the value of
// the member named `key`, or nothing when `json` is not an object or has no
// such member. Keys compare as decoded text, so an escaped spelling of the
// key matches; of duplicate keys the last counts, as it does for the parser.
[[nodiscard]] std::optional<std::string_view> member_source(std::string_view json,
                                                            std::string_view key);

}  // namespace openrpc
