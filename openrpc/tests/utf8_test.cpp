#include <openrpc/utf8.hpp>

#include <gtest/gtest.h>

namespace openrpc::utf8 {
namespace {

constexpr std::string_view fffd = "\xEF\xBF\xBD";

struct Case {
  std::string_view bytes;
  std::optional<InvalidSequence> invalid;
  std::string lossy;
};

std::string r(int n) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += fffd;
  return s;
}

TEST(Utf8, FirstInvalidAndLossyDecodingFollowMaximalSubparts) {
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"plain ascii", std::nullopt, "plain ascii"},
      {"em \xE2\x80\x94 dash", std::nullopt, "em \xE2\x80\x94 dash"},
      {"\xF0\x9F\x98\x80", std::nullopt, "\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", std::nullopt, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      // A lone continuation byte and bytes that never start a sequence.
      {"a\x80z", InvalidSequence{1, 1}, "a" + r(1) + "z"},
      {"\xC0\xAF", InvalidSequence{0, 1}, r(2)},  // overlong lead
      {"\xFF", InvalidSequence{0, 1}, r(1)},
      // A lead byte followed by a wrong byte: the subpart is the lead alone.
      {"\xE2(x", InvalidSequence{0, 1}, r(1) + "(x"},
      // Two good bytes of three, then a wrong one: both form one subpart.
      {"ab\xE2\x80z", InvalidSequence{2, 2}, "ab" + r(1) + "z"},
      {"\xF0\x9F\x98z", InvalidSequence{0, 3}, r(1) + "z"},
      // Surrogates and out-of-range code points fail at the second byte.
      {"\xED\xA0\x80", InvalidSequence{0, 1}, r(3)},
      {"\xF4\x90\x80\x80", InvalidSequence{0, 1}, r(4)},
      {"\xE0\x80\x80", InvalidSequence{0, 1}, r(3)},
      // The input ends inside a sequence that could still have been good.
      {"ok\xE2\x80", InvalidSequence{2, 0}, "ok" + r(1)},
      {"\xF0", InvalidSequence{0, 0}, r(1)},
      // Past runs of plain text, which are passed eight bytes at a time.
      {"eight ok\x80", InvalidSequence{8, 1}, "eight ok" + r(1)},
      {"seven o\x80 and more", InvalidSequence{7, 1}, "seven o" + r(1) + " and more"},
      {"sixteen bytes ok\xE2\x80\x94 then \xE2\x80", InvalidSequence{25, 0},
       "sixteen bytes ok\xE2\x80\x94 then " + r(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(first_invalid(c.bytes), c.invalid);
    EXPECT_EQ(decode_lossy(c.bytes), c.lossy);
  }
}

TEST(Utf8, DescribesBothKindsOfFault) {
  EXPECT_EQ(describe({3, 2}), "invalid utf-8 sequence of 2 bytes from index 3");
  EXPECT_EQ(describe({7, 0}), "incomplete utf-8 byte sequence from index 7");
}

}  // namespace
}  // namespace openrpc::utf8
