// JSON for described records: one generic writer and one generic reader for
// every struct described with BOOST_DESCRIBE_STRUCT, used for the JSON-RPC
// envelope, the params records sent to the process manager and the results
// read back. Members are written in declaration order, which is wire order.
//
// Types that have a JSON form: bool, std::int64_t, std::uint64_t,
// std::string (std::string_view and std::reference_wrapper<const T> for
// writing only), boost::json::value, std::vector<T>, std::map<std::string, T>,
// described records, and std::optional<T> as a record member; JsonSource
// (a value kept as its text) when reading from text. A member whose name
// ends in '_' (a C++ keyword such as `class_`) has that underscore dropped
// from its wire key.
#pragma once

#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/json/serializer.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/system/result.hpp>

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace openrpc {

struct JsonSource;  // json_source.hpp: the text of a value, kept as it is

// Why a JSON value does not fit a record, and where: `path` names the member
// from the record read, such as "spec.kill_other.port[1]" (empty for the
// value itself).
struct JsonError {
  // Not an aggregate, so that a result of std::string converts unambiguously.
  JsonError() = default;
  JsonError(std::string path_, std::string what_)
      : path(std::move(path_)), what(std::move(what_)) {}

  std::string path;
  std::string what;

  // "{path}: {what}", or `what` alone when the path is empty.
  [[nodiscard]] std::string message() const;
  // The same error seen one level up: `segment` is a member key or an
  // "[index]" and goes in front of the path.
  [[nodiscard]] JsonError within(std::string_view segment) &&;
};

template <class T>
using JsonResult = boost::system::result<T, JsonError>;

// The wire key of a member: its name without a trailing underscore.
[[nodiscard]] constexpr std::string_view wire_key(std::string_view member_name) {
  if (!member_name.empty() && member_name.back() == '_')
    member_name.remove_suffix(1);
  return member_name;
}

// Appends JSON text to a buffer without building a document. Strings go
// through Boost.JSON's serializer, whose escaping is the standard one the
// peer expects: \" \\ \b \t \n \f \r, other control characters as \u00xx
// in lowercase, everything else (non-ASCII included) as raw bytes.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) noexcept : out_(out) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void raw(std::string_view text) { out_.append(text); }
  void raw(char c) { out_.push_back(c); }
  void key(std::string_view identifier);  // "identifier": (no escaping needed)
  void string(std::string_view text);
  void integer(std::int64_t number);
  void integer(std::uint64_t number);
  void boolean(bool flag);
  void value(const boost::json::value& json);

 private:
  void drain(std::size_t size_hint);

  std::string& out_;
  boost::json::serializer serializer_;
};

namespace json_detail {

template <class>
inline constexpr bool always_false = false;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
struct is_reference_wrapper : std::false_type {};
template <class T>
struct is_reference_wrapper<std::reference_wrapper<T>> : std::true_type {};

template <class T>
inline constexpr bool is_record = boost::describe::has_describe_members<T>::value;

template <class T>
using members_of = boost::describe::describe_members<T, boost::describe::mod_public>;

template <class T>
void write_value(JsonWriter& w, const T& value);

template <class T>
void write_record(JsonWriter& w, const T& record) {
  w.raw('{');
  bool first = true;
  boost::mp11::mp_for_each<members_of<T>>([&](auto member) {
    const auto& field = record.*member.pointer;
    using Field = std::remove_cvref_t<decltype(field)>;
    if constexpr (is_optional<Field>::value) {
      if (!field)
        return;
    }
    if (!first)
      w.raw(',');
    first = false;
    w.key(wire_key(decltype(member)::name));
    if constexpr (is_optional<Field>::value) {
      write_value(w, *field);
    } else {
      write_value(w, field);
    }
  });
  w.raw('}');
}

template <class T>
void write_value(JsonWriter& w, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
    w.integer(value);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.string(value);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    w.value(value);
  } else if constexpr (is_reference_wrapper<T>::value) {
    write_value(w, value.get());
  } else if constexpr (is_vector<T>::value) {
    w.raw('[');
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i != 0)
        w.raw(',');
      write_value(w, value[i]);
    }
    w.raw(']');
  } else if constexpr (is_string_map<T>::value) {
    w.raw('{');
    bool first = true;
    for (const auto& [name, entry] : value) {
      if (!first)
        w.raw(',');
      first = false;
      w.string(name);
      w.raw(':');
      write_value(w, entry);
    }
    w.raw('}');
  } else if constexpr (is_record<T>) {
    write_record(w, value);
  } else {
    static_assert(always_false<T>, "this type has no JSON form");
  }
}

// ---- Reading ----
//
// The reader's rules are written once, over an input: one JSON value and the
// way into its parts. DocumentValue (below) is a value of a parsed document;
// TextValue (json_source.hpp) is the text of a value that the parser has
// checked, read without a document being built. An input `in` offers
//   in.kind()        the value's kind as the parser makes it: an integer is
//                    int64 when it fits, uint64 above that, double beyond
//   in.is_null()
//   in.if_bool(), in.if_int64(), in.if_uint64(), in.if_string()
//                    the value when it is of that kind, else empty
//   in.beyond_64_bits()
//                    true for a number whose value is an integer that
//                    neither int64 nor uint64 holds, however many digits
//   in.document()    the value as a document of its own
// and, for an array or an object only,
//   in.items()       a cursor over the items: each next() steps to one,
//                    value() is it as an input; size() is what to reserve
//   in.entries()     a cursor over the members: each next() steps to one,
//                    key() is its key decoded, value() its value
//   in.find(keys)    the value of each of `keys`, an empty input (false as a
//                    bool) where missing; of duplicate keys the last counts,
//                    as for the parser

// A double the parser made of an integer beyond 64 bits (±inf for one of
// hundreds of digits): every integer that fits is an int64 or a uint64, so
// this one lies below -2^63 (or rounded onto it) or at 2^64 and above.
[[nodiscard]] bool integer_beyond_64_bits(double number) noexcept;

class DocumentValue {
 public:
  DocumentValue() = default;  // empty: a member that is missing
  explicit DocumentValue(const boost::json::value& value) noexcept : value_(&value) {}

  class Items {
   public:
    explicit Items(const boost::json::array& array) noexcept
        : next_(array.begin()), end_(array.end()) {}
    [[nodiscard]] std::size_t size() const noexcept {
      return static_cast<std::size_t>(end_ - next_);
    }
    [[nodiscard]] bool next() noexcept {
      if (next_ == end_)
        return false;
      at_ = next_++;
      return true;
    }
    [[nodiscard]] DocumentValue value() const noexcept { return DocumentValue(*at_); }

   private:
    const boost::json::value* at_ = nullptr;
    const boost::json::value* next_;
    const boost::json::value* end_;
  };

  class Entries {
   public:
    explicit Entries(const boost::json::object& object) noexcept
        : next_(object.begin()), end_(object.end()) {}
    [[nodiscard]] bool next() noexcept {
      if (next_ == end_)
        return false;
      at_ = next_++;
      return true;
    }
    [[nodiscard]] std::string key() const { return std::string(at_->key()); }
    [[nodiscard]] DocumentValue value() const noexcept { return DocumentValue(at_->value()); }

   private:
    const boost::json::key_value_pair* at_ = nullptr;
    const boost::json::key_value_pair* next_;
    const boost::json::key_value_pair* end_;
  };

  explicit operator bool() const noexcept { return value_ != nullptr; }
  [[nodiscard]] boost::json::kind kind() const noexcept { return value_->kind(); }
  [[nodiscard]] bool is_null() const noexcept { return value_->is_null(); }
  [[nodiscard]] const bool* if_bool() const noexcept { return value_->if_bool(); }
  [[nodiscard]] const std::int64_t* if_int64() const noexcept { return value_->if_int64(); }
  [[nodiscard]] const std::uint64_t* if_uint64() const noexcept { return value_->if_uint64(); }
  [[nodiscard]] bool beyond_64_bits() const noexcept {
    const double* number = value_->if_double();
    return number != nullptr && integer_beyond_64_bits(*number);
  }
  [[nodiscard]] std::optional<std::string_view> if_string() const noexcept {
    if (const boost::json::string* text = value_->if_string())
      return std::string_view(*text);
    return std::nullopt;
  }
  [[nodiscard]] boost::json::value document() const { return *value_; }
  [[nodiscard]] Items items() const noexcept { return Items(value_->get_array()); }
  [[nodiscard]] Entries entries() const noexcept { return Entries(value_->get_object()); }

  template <std::size_t N>
  [[nodiscard]] std::array<DocumentValue, N> find(
      const std::array<std::string_view, N>& keys) const {
    const boost::json::object& object = value_->get_object();
    std::array<DocumentValue, N> found{};
    for (std::size_t i = 0; i < N; ++i) {
      if (const auto member = object.find(keys[i]); member != object.end())
        found[i] = DocumentValue(member->value());
    }
    return found;
  }

 private:
  const boost::json::value* value_ = nullptr;
};

// The texts of the reader's errors, in json.cpp.
[[nodiscard]] JsonError mismatch(std::string_view expected, boost::json::kind found);
[[nodiscard]] JsonError out_of_signed_range(std::uint64_t number);
[[nodiscard]] JsonError negative_unsigned(std::int64_t number);
[[nodiscard]] JsonError beyond_range(std::string_view expected);
[[nodiscard]] JsonError missing_member(std::string_view key, bool is_null);
[[nodiscard]] std::string index_segment(std::size_t index);

template <class Members>
[[nodiscard]] constexpr auto wire_keys() {
  std::array<std::string_view, boost::mp11::mp_size<Members>::value> keys{};
  std::size_t index = 0;
  boost::mp11::mp_for_each<Members>(
      [&](auto member) { keys[index++] = wire_key(decltype(member)::name); });
  return keys;
}

template <class T, class Input>
[[nodiscard]] JsonResult<T> read_value(const Input& in);

template <class T, class Input>
[[nodiscard]] JsonResult<T> read_record(const Input& in) {
  if (in.kind() != boost::json::kind::object)
    return mismatch("an object", in.kind());
  using Members = members_of<T>;
  static constexpr auto keys = wire_keys<Members>();
  const auto found = in.find(keys);
  T record{};
  std::optional<JsonError> failure;
  std::size_t index = 0;
  boost::mp11::mp_for_each<Members>([&](auto member) {
    const auto& value = found[index++];
    if (failure)
      return;
    constexpr std::string_view key = wire_key(decltype(member)::name);
    auto& field = record.*member.pointer;
    using Field = std::remove_cvref_t<decltype(field)>;
    // Missing and null are the same thing: absence.
    if (!value || value.is_null()) {
      if constexpr (!is_optional<Field>::value) {
        failure = missing_member(key, static_cast<bool>(value));
      }
      return;
    }
    auto read = [&] {
      if constexpr (is_optional<Field>::value) {
        return read_value<typename Field::value_type>(value);
      } else {
        return read_value<Field>(value);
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

template <class T, class Input>
JsonResult<T> read_value(const Input& in) {
  if constexpr (std::is_same_v<T, bool>) {
    if (const auto flag = in.if_bool())
      return *flag;
    return mismatch("a boolean", in.kind());
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (const auto number = in.if_int64())
      return *number;
    if (const auto number = in.if_uint64())
      return out_of_signed_range(*number);
    if (in.beyond_64_bits())
      return beyond_range("a signed 64-bit integer");
    return mismatch("a signed 64-bit integer", in.kind());
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    // Asked first: the parser makes every integer that fits an int64.
    if (const auto number = in.if_int64()) {
      if (*number < 0)
        return negative_unsigned(*number);
      return static_cast<std::uint64_t>(*number);
    }
    if (const auto number = in.if_uint64())
      return *number;
    if (in.beyond_64_bits())
      return beyond_range("an unsigned 64-bit integer");
    return mismatch("an unsigned 64-bit integer", in.kind());
  } else if constexpr (std::is_same_v<T, std::string>) {
    // Moved when the input decoded it for this call.
    if (auto text = in.if_string())
      return std::string(std::move(*text));
    return mismatch("a string", in.kind());
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return in.document();
  } else if constexpr (std::is_same_v<T, JsonSource>) {
    static_assert(
        requires { in.source(); }, "a JsonSource is read from text only");
    return in.source();
  } else if constexpr (is_vector<T>::value) {
    if (in.kind() != boost::json::kind::array)
      return mismatch("an array", in.kind());
    auto items = in.items();
    T values;
    values.reserve(items.size());
    for (std::size_t i = 0; items.next(); ++i) {
      auto read = read_value<typename T::value_type>(items.value());
      if (!read)
        return std::move(read.error()).within(index_segment(i));
      values.push_back(std::move(*read));
    }
    return values;
  } else if constexpr (is_string_map<T>::value) {
    if (in.kind() != boost::json::kind::object)
      return mismatch("an object", in.kind());
    auto entries = in.entries();
    T values;
    while (entries.next()) {
      std::string key = entries.key();
      auto read = read_value<typename T::mapped_type>(entries.value());
      if (!read)
        return std::move(read.error()).within(key);
      values.insert_or_assign(std::move(key), std::move(*read));
    }
    return values;
  } else if constexpr (is_record<T>) {
    return read_record<T>(in);
  } else {
    static_assert(always_false<T>, "this type cannot be read from JSON");
  }
}

}  // namespace json_detail

// Appends the JSON form of `value` to `out`: compact, members in declaration
// order, absent optional members left out.
template <class T>
void write_json(std::string& out, const T& value) {
  JsonWriter writer(out);
  json_detail::write_value(writer, value);
}

template <class T>
[[nodiscard]] std::string to_json(const T& value) {
  std::string out;
  write_json(out, value);
  return out;
}

// Reads a T from a parsed document. Integers must be JSON integers within
// the type's range; a missing or null optional member is absent; a missing
// or null required member is an error; members the record lacks are ignored.
template <class T>
[[nodiscard]] JsonResult<T> read_json(const boost::json::value& json) {
  return json_detail::read_value<T>(json_detail::DocumentValue(json));
}

}  // namespace openrpc

template <>
struct fmt::formatter<openrpc::JsonError> : fmt::formatter<fmt::string_view> {
  auto format(const openrpc::JsonError& error, fmt::format_context& ctx) const {
    return fmt::formatter<fmt::string_view>::format(error.message(), ctx);
  }
};
