// JSON for described records: one generic writer and one generic reader for
// every struct described with BOOST_DESCRIBE_STRUCT, used for the JSON-RPC
// envelope, the params records sent to the process manager and the results
// read back. Members are written in declaration order, which is wire order.
//
// Types that have a JSON form: bool, std::int64_t, std::uint64_t,
// std::string (std::string_view and std::reference_wrapper<const T> for
// writing only), boost::json::value, std::vector<T>, std::map<std::string, T>,
// described records, and std::optional<T> as a record member. A member whose
// name ends in '_' (a C++ keyword such as `class_`) has that underscore
// dropped from its wire key.
#pragma once

#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/json/serializer.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/system/result.hpp>

#include <fmt/format.h>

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

// Non-template pieces of the reader, in json.cpp.
[[nodiscard]] JsonError mismatch(std::string_view expected, const boost::json::value& found);
[[nodiscard]] JsonResult<bool> read_bool(const boost::json::value& json);
[[nodiscard]] JsonResult<std::int64_t> read_int64(const boost::json::value& json);
[[nodiscard]] JsonResult<std::uint64_t> read_uint64(const boost::json::value& json);
[[nodiscard]] JsonResult<std::string> read_string(const boost::json::value& json);
[[nodiscard]] JsonError missing_member(std::string_view key, bool is_null);
[[nodiscard]] std::string index_segment(std::size_t index);

template <class T>
[[nodiscard]] JsonResult<T> read_value(const boost::json::value& json);

template <class T>
[[nodiscard]] JsonResult<T> read_record(const boost::json::value& json) {
  const boost::json::object* object = json.if_object();
  if (object == nullptr)
    return mismatch("an object", json);
  T record{};
  std::optional<JsonError> failure;
  boost::mp11::mp_for_each<members_of<T>>([&](auto member) {
    if (failure)
      return;
    constexpr std::string_view key = wire_key(decltype(member)::name);
    auto& field = record.*member.pointer;
    using Field = std::remove_cvref_t<decltype(field)>;
    const auto found = object->find(key);
    // Missing and null are the same thing: absence.
    if (found == object->end() || found->value().is_null()) {
      if constexpr (!is_optional<Field>::value) {
        failure = missing_member(key, found != object->end());
      }
      return;
    }
    auto read = [&] {
      if constexpr (is_optional<Field>::value) {
        return read_value<typename Field::value_type>(found->value());
      } else {
        return read_value<Field>(found->value());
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
JsonResult<T> read_value(const boost::json::value& json) {
  if constexpr (std::is_same_v<T, bool>) {
    return read_bool(json);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return read_int64(json);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return read_uint64(json);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(json);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return boost::json::value(json);
  } else if constexpr (is_vector<T>::value) {
    const boost::json::array* array = json.if_array();
    if (array == nullptr)
      return mismatch("an array", json);
    T items;
    items.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
      auto item = read_value<typename T::value_type>((*array)[i]);
      if (!item)
        return std::move(item.error()).within(index_segment(i));
      items.push_back(std::move(*item));
    }
    return items;
  } else if constexpr (is_string_map<T>::value) {
    const boost::json::object* object = json.if_object();
    if (object == nullptr)
      return mismatch("an object", json);
    T entries;
    for (const auto& entry : *object) {
      auto item = read_value<typename T::mapped_type>(entry.value());
      if (!item)
        return std::move(item.error()).within(entry.key());
      entries.insert_or_assign(std::string(entry.key()), std::move(*item));
    }
    return entries;
  } else if constexpr (is_record<T>) {
    return read_record<T>(json);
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
  return json_detail::read_value<T>(json);
}

}  // namespace openrpc

template <>
struct fmt::formatter<openrpc::JsonError> : fmt::formatter<fmt::string_view> {
  auto format(const openrpc::JsonError& error, fmt::format_context& ctx) const {
    return fmt::formatter<fmt::string_view>::format(error.message(), ctx);
  }
};
