// Arbitrary contents of the params records, written as a request and read
// back. The request must be one compact JSON document (serialising the
// parsed document again gives the same bytes) whose params read back into
// the record that was written.
//
// The writer's contract is UTF-8 in, JSON out: every text the program puts
// into a record is UTF-8 by construction (environment values are taken only
// when valid, paths are decoded lossily), and the escaping leaves non-ASCII
// bytes as they are, as the peer expects. So a record holding only UTF-8
// text must give strictly valid JSON; one holding other bytes is outside the
// contract, and is only checked to pass them through unchanged.
#include <kelo_proc_sdk/records.hpp>
#include <openrpc/call.hpp>
#include <openrpc/json.hpp>
#include <openrpc/utf8.hpp>

#include <boost/describe/members.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/mp11/algorithm.hpp>

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using namespace kelo_proc_sdk;

// Builds records from the fuzzer's bytes and notes whether every text in
// them is UTF-8.
class Maker {
 public:
  explicit Maker(FuzzedDataProvider& input) : input_(input) {}

  [[nodiscard]] bool all_text_valid() const { return all_valid_; }

  template <class T>
  T make() {
    if constexpr (std::is_same_v<T, bool>) {
      return input_.ConsumeBool();
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      return input_.ConsumeIntegral<std::int64_t>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      return text();
    } else if constexpr (openrpc::json_detail::is_optional<T>::value) {
      if (!input_.ConsumeBool())
        return std::nullopt;
      return make<typename T::value_type>();
    } else if constexpr (openrpc::json_detail::is_vector<T>::value) {
      T items;
      for (auto n = input_.ConsumeIntegralInRange(0, 3); n > 0; --n)
        items.push_back(make<typename T::value_type>());
      return items;
    } else if constexpr (openrpc::json_detail::is_string_map<T>::value) {
      T entries;
      for (auto n = input_.ConsumeIntegralInRange(0, 3); n > 0; --n) {
        std::string key = text();
        entries.insert_or_assign(std::move(key), make<typename T::mapped_type>());
      }
      return entries;
    } else {
      T record{};
      boost::mp11::mp_for_each<openrpc::json_detail::members_of<T>>([&](auto member) {
        using Field = std::remove_cvref_t<decltype(record.*member.pointer)>;
        record.*member.pointer = make<Field>();
      });
      return record;
    }
  }

 private:
  // Either raw bytes, or text assembled from code points that stress the
  // escaping: controls, quote, backslash, DEL, the line separators and
  // characters of two, three and four bytes.
  std::string text() {
    std::string out;
    if (input_.ConsumeBool()) {
      out = input_.ConsumeRandomLengthString(64);
    } else {
      static constexpr std::array<char32_t, 12> palette = {
          U'\0', U'\x1f',   U'"',      U'\\',     U'/',          U'\x7f',
          U'é',  U'\u2014', U'\u2028', U'\uFFFD', U'\U0001F600', U'\U0010FFFF'};
      for (auto n = input_.ConsumeIntegralInRange(0, 16); n > 0; --n) {
        const auto pick = input_.ConsumeIntegralInRange<std::size_t>(0, palette.size() + 1);
        char32_t c = pick < palette.size() ? palette[pick]
                                           : input_.ConsumeIntegralInRange<char32_t>(0, 0x10FFFF);
        if (c >= 0xD800 && c <= 0xDFFF)
          c = U'?';
        append_utf8(out, c);
      }
    }
    if (openrpc::utf8::first_invalid(out))
      all_valid_ = false;
    return out;
  }

  static void append_utf8(std::string& out, char32_t c) {
    auto byte = [&](std::uint32_t b) { out.push_back(static_cast<char>(b)); };
    if (c < 0x80) {
      byte(c);
    } else if (c < 0x800) {
      byte(0xC0 | (c >> 6));
      byte(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      byte(0xE0 | (c >> 12));
      byte(0x80 | ((c >> 6) & 0x3F));
      byte(0x80 | (c & 0x3F));
    } else {
      byte(0xF0 | (c >> 18));
      byte(0x80 | ((c >> 12) & 0x3F));
      byte(0x80 | ((c >> 6) & 0x3F));
      byte(0x80 | (c & 0x3F));
    }
  }

  FuzzedDataProvider& input_;
  bool all_valid_ = true;
};

[[noreturn]] void fail(const char* what, const std::string& request) {
  std::fprintf(stderr, "%s: %s\n", what, request.c_str());
  std::abort();
}

template <class Params>
void round_trip(Maker& maker, std::uint64_t id) {
  const Params params = maker.make<Params>();
  const std::string request = openrpc::encode_request("m.n", params, id);

  boost::json::parse_options options;
  options.allow_invalid_utf8 = !maker.all_text_valid();
  boost::system::error_code ec;
  const boost::json::value document = boost::json::parse(request, ec, {}, options);
  if (ec)
    fail("request is not JSON", request);
  if (options.allow_invalid_utf8 == false && boost::json::serialize(document) != request)
    fail("request is not in compact canonical form", request);

  const auto* envelope = document.if_object();
  if (envelope == nullptr || envelope->size() != 4 || !envelope->contains("params"))
    fail("request envelope is wrong", request);
  const auto read = openrpc::read_json<Params>(envelope->at("params"));
  if (!read || !(*read == params))
    fail("params do not read back as written", request);
  const auto read_id = openrpc::read_json<std::uint64_t>(envelope->at("id"));
  if (!read_id || *read_id != id)
    fail("id does not read back", request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto which = input.ConsumeIntegralInRange(0, 3);
  const auto id = input.ConsumeIntegral<std::uint64_t>();
  Maker maker(input);
  switch (which) {
    case 0:
      round_trip<ActionSetInput>(maker, id);
      break;
    case 1:
      round_trip<ServiceSetInput>(maker, id);
      break;
    case 2:
      round_trip<ServiceNameInput>(maker, id);
      break;
    default:
      round_trip<ServiceStopInput>(maker, id);
      break;
  }
  return 0;
}
