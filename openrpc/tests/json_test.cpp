/*
 * Checks the JSON writer and the two record readers on small structs described with
 * Boost.Describe. Writer tests compare the output text byte for byte, including strings long
 * enough to outgrow the buffer and bytes at different places in a word. Reader tests send one text
 * through `read_both`, which reads it once from a parsed document and once directly, and ask the
 * same value or the same error message of both. The last test closes the circle by reading back
 * what the writer produced. Most tests walk a local table of cases, so a new rule is usually a new
 * row.
 */
#include <openrpc/json.hpp>
#include <openrpc/json_source.hpp>

#include <boost/describe/class.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace openrpc {
namespace {

// Its single member is optional, so an empty `Inner` is a valid value written as `{}`. Nested in
// `Sample` it also gives errors a longer path, such as `inners[1].n`.
struct Inner {
  std::optional<std::int64_t> n;
  friend bool operator==(const Inner&, const Inner&) = default;
};
// The middle list names base classes, of which there are none. A member left out of the last list
// cannot be found through the description.
BOOST_DESCRIBE_STRUCT(Inner, (), (n))

// One member of every supported kind, required and optional mixed, with a
// keyword-named member last.
struct Sample {
  std::string text;
  std::optional<std::string> note;
  bool flag = false;
  std::int64_t number = 0;
  std::optional<std::uint64_t> count;
  std::vector<std::int64_t> list;
  std::optional<std::vector<std::string>> names;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<Inner> inner;
  std::optional<std::vector<Inner>> inners;
  // Takes JSON of whatever kind, so the reader keeps the whole subtree instead of checking its
  // type.
  std::optional<boost::json::value> any;
  // `class` is a C++ keyword, so the member has a trailing underscore while its JSON key is plain
  // `class`. A key spelled `class_` counts as unknown.
  std::optional<std::string> class_;
  // Compares every member, so a newly added one takes part in the round-trip check without further
  // work here.
  friend bool operator==(const Sample&, const Sample&) = default;
};
// The names stand in the order of the declarations, which is the order the writer test expects in
// the output. A new member has to be added to this list as well as to the struct.
BOOST_DESCRIBE_STRUCT(Sample, (),
                      (text, note, flag, number, count, list, names, env, inner, inners, any,
                       class_))

struct Numbers {
  std::int64_t i = 0;
  // Optional, so that cases about `i` alone can leave it out. Being unsigned it holds
  // 9223372036854775808, which is one more than `i` can.
  std::optional<std::uint64_t> u;
  friend bool operator==(const Numbers&, const Numbers&) = default;
};
BOOST_DESCRIBE_STRUCT(Numbers, (), (i, u))

// The value of a result that the test has just checked; g++ cannot see
// through ASSERT_TRUE that the value is there and warns at a plain `*`.
template <class T>
T value_of(JsonResult<T> read) {
  // A failed read becomes a default `T` instead of an access to a value that is not there. Callers
  // that do not assert first still notice, because the default differs from the value they expect.
  if (!read)
    return T{};
  // Moves out of the parameter, which is the function's own object: a caller that passes an lvalue
  // keeps its result intact.
  return std::move(*read);
}

TEST(JsonWriter, EscapesStringsExactlyAsTheWireRequires) {
  struct Case {
    // A `std::string` because one case contains a NUL byte, which has to be built with an explicit
    // length; a C string would end at it.
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {R"(C:\dir\)", R"("C:\\dir\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0b\x0e\x1b\x1f", R"("\u0001\u000b\u000e\u001b\u001f")"},
      // Only characters below 0x20 are escaped: DEL and '/' stay raw.
      {"\x7f/", "\"\x7f/\""},
      {"kelo \xe2\x80\x94 backend", "\"kelo \xe2\x80\x94 backend\""},
      {"\xf0\x9f\x9a\x80 \xc3\xa9", "\"\xf0\x9f\x9a\x80 \xc3\xa9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.text), c.json) << c.json;
  }
}

TEST(JsonWriter, LongEscapedStringsAreWrittenWhole) {
  // Escapes make the output up to six times longer than the input, which the
  // room reserved for the text alone does not hold.
  std::string text;
  std::string expected = "\"";
  for (int i = 0; i < 3000; ++i) {
    // Cycles through a six-character escape, a two-character escape and a plain letter. Every
    // three input characters thus give 6 + 2 + 1 = 9, and 3000 give 9000 between the quotes.
    text += (i % 3 == 0) ? '\x01' : (i % 3 == 1) ? '"' : 'a';
    expected += (i % 3 == 0) ? "\\u0001" : (i % 3 == 1) ? "\\\"" : "a";
  }
  expected += '"';
  // The buffer starts with text of its own, which has to survive when the string grows to take the
  // long output.
  std::string out = "prefix:";
  write_json(out, text);
  EXPECT_EQ(out, "prefix:" + expected);
}

TEST(JsonWriter, EveryByteIsEscapedOrNotWhereverItStands) {
  // Plain text is passed eight bytes at a time: a byte at any place in or
  // across those words, and the bytes beside the escaped ones, are written as
  // they would be alone.
  struct Case {
    char byte;
    std::string_view json;
  };
  // The cases sit on both sides of each border: 0x1f and the space, `!` and `#` around the quote,
  // `[` and `]` around the backslash. The bytes 0x80, 0x9f and 0xa0 are 0x00, 0x1f and 0x20 with
  // the high bit set, and must not be taken for control characters.
  const Case cases[] = {
      {'\0', "\\u0000"}, {'\x1f', "\\u001f"}, {'\n', "\\n"},    {'"', "\\\""},    {'\\', "\\\\"},
      {' ', " "},        {'!', "!"},          {'#', "#"},       {'[', "["},       {']', "]"},
      {'\x7f', "\x7f"},  {'\x80', "\x80"},    {'\x9f', "\x9f"}, {'\xa0', "\xa0"}, {'\xff', "\xff"},
  };
  for (const auto& c : cases) {
    // Places 0 to 16 cover two whole eight-byte words and the first byte of a third.
    for (std::size_t at = 0; at < 17; ++at) {
      std::string text(24, 'a');
      text[at] = c.byte;
      // The tested byte replaces one of 24 letters, leaving 23 around it. At place 3 that is three
      // letters, the byte's written form, then twenty letters.
      const std::string expected =
          "\"" + std::string(at, 'a') + std::string(c.json) + std::string(23 - at, 'a') + "\"";
      // The byte is shown as a number because many cases are not printable. Where `char` is
      // signed, 0x80 appears as -128.
      EXPECT_EQ(to_json(text), expected) << static_cast<int>(c.byte) << " at " << at;
    }
  }
}

TEST(JsonWriter, WritesRecordsInDeclarationOrderWithoutAbsentMembers) {
  struct Case {
    Sample sample;
    std::string json;
  };
  Sample full;
  full.text = "t";
  full.note = "n";
  full.flag = true;
  // The two integer limits catch a writer that passes a number through a narrower type or a
  // double, or that negates the minimum.
  full.number = std::numeric_limits<std::int64_t>::min();
  full.count = std::numeric_limits<std::uint64_t>::max();
  full.list = {-1, 0, 7};
  full.names = std::vector<std::string>{"a", "b"};
  // Given as B then A on purpose: `std::map` sorts its keys, so the output has A first.
  full.env = std::map<std::string, std::string>{{"B", "2"}, {"A", "1"}};
  full.inner = Inner{5};
  full.inners = std::vector<Inner>{Inner{}, Inner{-3}};
  // The blanks in this text are gone after parsing, so the expected output has none.
  full.any = boost::json::parse(R"({"k" : [1, null, "x"]})");
  full.class_ = "c";
  // An optional that holds an empty container or record is still present and is written as `[]` or
  // `{}`. Only a disengaged optional leaves its key out.
  Sample present_but_empty;
  present_but_empty.names = std::vector<std::string>{};
  present_but_empty.env = std::map<std::string, std::string>{};
  present_but_empty.inner = Inner{};
  present_but_empty.inners = std::vector<Inner>{};
  Sample escaped_map;
  // Map keys are data, unlike member names, and need the same escaping as values.
  escaped_map.env = std::map<std::string, std::string>{{"K\n", "v\"\t"}};
  const Case cases[] = {
      {Sample{}, R"({"text":"","flag":false,"number":0,"list":[]})"},
      {full, R"({"text":"t","note":"n","flag":true,"number":-9223372036854775808,)"
             R"("count":18446744073709551615,"list":[-1,0,7],"names":["a","b"],)"
             R"("env":{"A":"1","B":"2"},"inner":{"n":5},"inners":[{},{"n":-3}],)"
             R"("any":{"k":[1,null,"x"]},"class":"c"})"},
      {present_but_empty,
       R"({"text":"","flag":false,"number":0,"list":[],"names":[],"env":{},"inner":{},)"
       R"("inners":[]})"},
      {escaped_map, R"({"text":"","flag":false,"number":0,"list":[],"env":{"K\n":"v\"\t"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.sample), c.json);
  }
}

TEST(JsonWriter, AppendsToWhatTheBufferHolds) {
  std::string out = "[";
  write_json(out, Numbers{1, 2});
  out += ',';
  // Written into the same buffer after the first record; the absent `u` must leave no comma behind
  // `i`.
  write_json(out, Numbers{-1, std::nullopt});
  out += ']';
  EXPECT_EQ(out, R"([{"i":1,"u":2},{"i":-1}])");
}

// The two readers of a record, which follow one set of rules: from a parsed
// document, and straight from the text (for replies).
template <class T>
std::vector<std::pair<std::string, JsonResult<T>>> read_both(std::string_view json) {
  // The order matters: the agreement test takes index 0 as the document reader and index 1 as the
  // text reader. The names only label failures.
  std::vector<std::pair<std::string, JsonResult<T>>> reads;
  // `boost::json::parse` throws on malformed text, so the argument must be valid JSON. Wrong
  // types, ranges and missing members are what can be tested through here.
  reads.emplace_back("document", read_json<T>(boost::json::parse(json)));
  reads.emplace_back("source", read_json_source<T>(json));
  return reads;
}

TEST(JsonReader, ReadsIntegersOnlyWhenTheyAreJsonIntegersInRange) {
  // A negative integer of a million digits, which has to end in the ordinary range error in both
  // readers.
  const std::string million_digits = R"({"i":0,"u":-)" + std::string(1'000'000, '7') + "}";
  struct Case {
    std::string json;
    std::optional<Numbers> value;  // nothing: an error with this message
    const char* error;
  };
  // The wording depends on the value. 9223372036854775808 fits 64 unsigned bits, so the error for
  // `i` can quote it, while -9223372036854775809 fits neither type and is only called beyond the
  // range. Exponents count as fractions while in range: 1.8e19 is below 2^64, about 1.845e19, and
  // is a floating-point number for `u`, but 1e30 is beyond the range for `i`.
  const Case cases[] = {
      {R"({"i":9223372036854775807})", Numbers{std::numeric_limits<std::int64_t>::max(), {}}, ""},
      {R"({"i":-9223372036854775808})", Numbers{std::numeric_limits<std::int64_t>::min(), {}}, ""},
      {R"({"i":0,"u":18446744073709551615})", Numbers{0, std::numeric_limits<std::uint64_t>::max()},
       ""},
      {R"({"i":0,"u":0})", Numbers{0, 0}, ""},
      // Negative zero is the integer 0, for the parser as for the text reader.
      {R"({"i":-0,"u":-0})", Numbers{0, 0}, ""},
      {R"({"i":0,"u":9223372036854775808})", Numbers{0, 9223372036854775808U}, ""},
      {R"({"i":9223372036854775808})", std::nullopt,
       "i: integer 9223372036854775808 is out of the signed 64-bit range"},
      {R"({"i":-9223372036854775809})", std::nullopt,
       "i: expected a signed 64-bit integer, got an integer beyond its range"},
      {R"({"i":1.5})", std::nullopt,
       "i: expected a signed 64-bit integer, got a floating-point number"},
      {R"({"i":1.0})", std::nullopt,
       "i: expected a signed 64-bit integer, got a floating-point number"},
      {R"({"i":1e2})", std::nullopt,
       "i: expected a signed 64-bit integer, got a floating-point number"},
      {R"({"i":0e0})", std::nullopt,
       "i: expected a signed 64-bit integer, got a floating-point number"},
      {R"({"i":-18446744073709551616})", std::nullopt,
       "i: expected a signed 64-bit integer, got an integer beyond its range"},
      {R"({"i":184467440737095516150})", std::nullopt,
       "i: expected a signed 64-bit integer, got an integer beyond its range"},
      {R"({"i":"5"})", std::nullopt, "i: expected a signed 64-bit integer, got a string"},
      {R"({"i":true})", std::nullopt, "i: expected a signed 64-bit integer, got a boolean"},
      {R"({"i":0,"u":-1})", std::nullopt, "u: expected an unsigned integer, got -1"},
      {R"({"i":0,"u":-9223372036854775808})", std::nullopt,
       "u: expected an unsigned integer, got -9223372036854775808"},
      {R"({"i":0,"u":[1]})", std::nullopt, "u: expected an unsigned 64-bit integer, got an array"},
      {R"({"i":0,"u":2.5})", std::nullopt,
       "u: expected an unsigned 64-bit integer, got a floating-point number"},
      {R"({"i":0,"u":18446744073709551616})", std::nullopt,
       "u: expected an unsigned 64-bit integer, got an integer beyond its range"},
      // Beyond the range by value, whatever the notation; a double's
      // overflow is beyond it too, its underflow a fraction.
      {R"({"i":1e30})", std::nullopt,
       "i: expected a signed 64-bit integer, got an integer beyond its range"},
      {R"({"i":-1e400})", std::nullopt,
       "i: expected a signed 64-bit integer, got an integer beyond its range"},
      {R"({"i":1e-400})", std::nullopt,
       "i: expected a signed 64-bit integer, got a floating-point number"},
      {R"({"i":0,"u":-1.5e19})", std::nullopt,
       "u: expected an unsigned 64-bit integer, got an integer beyond its range"},
      {R"({"i":0,"u":1.8e19})", std::nullopt,
       "u: expected an unsigned 64-bit integer, got a floating-point number"},
      {million_digits, std::nullopt,
       "u: expected an unsigned 64-bit integer, got an integer beyond its range"},
  };
  for (const auto& c : cases) {
    for (const auto& [reader, read] : read_both<Numbers>(c.json)) {
      if (c.value) {
        // The streamed text is evaluated only when the assertion fails, so `error()` is asked only
        // of a failed read.
        ASSERT_TRUE(read) << reader << ", " << c.json << ": " << read.error().message();
        EXPECT_EQ(value_of(read), *c.value) << reader << ", " << c.json;
      } else {
        // Has to stop the test here, since the next line asks for an error that a successful read
        // does not have.
        ASSERT_FALSE(read) << reader << ", " << c.json;
        EXPECT_EQ(read.error().message(), c.error) << reader << ", " << c.json;
      }
    }
  }
}

TEST(JsonReader, TellsAbsentFromRequiredAndNamesTheMemberPath) {
  struct Case {
    const char* json;
    const char* error;  // empty: success
  };
  // A path grows by `.name` for a member or map key and by `[index]`, counted from zero, for an
  // array element. An error about the outermost value has no path and no colon, as the last two
  // cases show.
  const Case cases[] = {
      {R"({"text":"","flag":false,"number":0,"list":[]})", ""},
      // null is absence: fine for optional members, an error for required ones
      {R"({"text":"","note":null,"flag":false,"number":0,"list":[],"inner":null,"any":null})", ""},
      {R"({"flag":false,"number":0,"list":[]})", "text: missing required member"},
      {R"({"text":null,"flag":false,"number":0,"list":[]})", "text: required member is null"},
      {R"({"text":"","flag":false,"number":0})", "list: missing required member"},
      {R"({"text":"","flag":"false","number":0,"list":[]})",
       "flag: expected a boolean, got a string"},
      {R"({"text":"","flag":false,"number":0,"list":{}})",
       "list: expected an array, got an object"},
      {R"({"text":"","flag":false,"number":0,"list":[1,2,"3"]})",
       "list[2]: expected a signed 64-bit integer, got a string"},
      {R"({"text":"","flag":false,"number":0,"list":[],"inner":{"n":[]}})",
       "inner.n: expected a signed 64-bit integer, got an array"},
      {R"({"text":"","flag":false,"number":0,"list":[],"inners":[{},{"n":0.5}]})",
       "inners[1].n: expected a signed 64-bit integer, got a floating-point number"},
      {R"({"text":"","flag":false,"number":0,"list":[],"env":{"A":"1","B":2}})",
       "env.B: expected a string, got an integer"},
      {R"({"text":"","flag":false,"number":0,"list":[],"names":[null]})",
       "names[0]: expected a string, got null"},
      {R"([])", "expected an object, got an array"},
      {R"("x")", "expected an object, got a string"},
  };
  for (const auto& c : cases) {
    for (const auto& [reader, read] : read_both<Sample>(c.json)) {
      if (*c.error == '\0') {
        EXPECT_TRUE(read) << reader << ", " << c.json << ": " << read.error().message();
      } else {
        ASSERT_FALSE(read) << reader << ", " << c.json;
        EXPECT_EQ(read.error().message(), c.error) << reader << ", " << c.json;
        // Formatting the error with fmt must give the same text as `message()`.
        EXPECT_EQ(fmt::format("{}", read.error()), c.error);
      }
    }
  }
}

TEST(JsonReader, IgnoresUnknownMembersAndMapsTheKeywordKey) {
  // The loop variable is not const because each result is moved out below.
  for (auto& [reader, result] : read_both<Sample>(
           R"({"zzz":{"deep":[1,2]},"text":"t","flag":true,"number":-4,"list":[],)"
           R"("class":"svc","class_":"not this","any":[{"x":1.5}],"inner":{"n":1,"m":2}})")) {
    SCOPED_TRACE(reader);
    const Sample read = value_of(std::move(result));
    EXPECT_EQ(read.text, "t");
    EXPECT_EQ(read.flag, true);
    EXPECT_EQ(read.number, -4);
    // Both `class` and `class_` are in the text; only the first may reach the member.
    EXPECT_EQ(read.class_, "svc");
    EXPECT_EQ(read.any, boost::json::parse(R"([{"x":1.5}])"));
    // Unknown keys are skipped in nested records too, here `m`.
    EXPECT_EQ(read.inner, Inner{1});
    EXPECT_FALSE(read.note);
  }
}

// What only text shows: escapes in keys and strings, blanks between tokens,
// duplicate keys (the last counts, as for the parser), nesting in members
// the record skips. Both readers agree on each.
TEST(JsonReader, ReadsTheSameFromTextAsFromItsDocument) {
  // No expected values are listed, since the test asks only that the readers agree. Some texts are
  // meant to fail: the one with a negative `count` and a numeric `note` has two wrong members, and
  // both readers must report the same one.
  const char* texts[] = {
      " {\r\n\t\"text\" : \"a\\\"b\\\\c\\/\\u00e9\\ud83d\\ude42\\n\\t\\b\\f\\r\" , \"flag\":true,"
      "\"number\" : -1 , \"list\" : [ 1 , 2 ] } ",
      R"({"\u0074ext":"escaped key","flag":false,"number":0,"list":[],"cl\u0061ss":"k"})",
      // Hex digits of either case, as JSON allows.
      R"({"text":"\u00C9\u00c9\uD83D\uDE42\u00Ff","flag":false,"number":0,"list":[]})",
      R"({"text":"first","text":"last","flag":false,"number":1,"number":2,"list":[3],"list":[]})",
      R"({"text":"","flag":false,"number":0,"list":[],"skip":[[[{"a":"]}\"["}]]],"inner":{}})",
      R"({"text":"","flag":false,"number":0,"list":[],"env":{"k\n":"v\u0000","k\n":"w"}})",
      // A map's earlier duplicate of the wrong kind is replaced, not read;
      // the member keeps the place of its first key.
      R"({"text":"","flag":false,"number":0,"list":[],"env":{"k":{},"j":"v","k":"w"}})",
      R"({"text":"","flag":false,"number":0,"list":[],"env":{"k":"v","j":1,"k":2}})",
      R"({"text":"","flag":false,"number":0,"list":[],"inners":[{"n":1},{},{"n":null}],)"
      R"("any":{"a":[1.5,-0,1e400,"x"],"b":null}})",
      R"({"text":"","flag":false,"number":0,"list":[],"names":["a",1]})",
      R"({"text":"","flag":false,"number":0,"list":[],"inner":{"n":"1","n":1}})",
      R"({"text":"","flag":false,"number":0,"list":[],"count":-5,"note":7})",
      // Keys that begin or end like a member's are other keys.
      R"({"tex":1,"texts":2,"text":"t","flag":false,"number":0,"list":[],"clas":3,"class":"c"})",
      R"({"tex":"","flag":false,"number":0,"list":[]})",
  };
  for (const char* text : texts) {
    const auto reads = read_both<Sample>(text);
    const auto& document = reads[0].second;
    const auto& source = reads[1].second;
    // Checked first, because the lines below take a value from both results or an error from both.
    ASSERT_EQ(document.has_value(), source.has_value()) << text;
    if (document) {
      EXPECT_EQ(*source, *document) << text;
    } else {
      EXPECT_EQ(source.error().message(), document.error().message()) << text;
    }
  }
}

TEST(JsonReader, ReadsBackWhatTheWriterWrote) {
  Sample full;
  full.text = "line\nwith \"quotes\" \xe2\x80\x94";
  // Empty but present, so it must come back as an empty string and not as an absent member.
  // `names` and `inner` below test the same for a list and a record.
  full.note = "";
  full.number = -42;
  full.count = 42;
  full.list = {std::numeric_limits<std::int64_t>::max()};
  full.names = std::vector<std::string>{};
  full.env = std::map<std::string, std::string>{{"PATH", "/bin"}, {"X", ""}};
  full.inner = Inner{};
  full.inners = std::vector<Inner>{Inner{1}, Inner{}};
  full.any = boost::json::parse(R"({"nested":{"list":[true,false,null]}})");
  full.class_ = "c";
  // Compares whole records, so a member lost or changed on the way by either the writer or a
  // reader shows up here.
  for (auto& [reader, read] : read_both<Sample>(to_json(full)))
    EXPECT_EQ(value_of(std::move(read)), full) << reader;
}

}  // namespace
}  // namespace openrpc
