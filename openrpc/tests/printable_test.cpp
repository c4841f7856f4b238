#include <openrpc/printable.hpp>

#include <gtest/gtest.h>

namespace openrpc {
namespace {

TEST(EscapeControls, ControlsAreEscapedAndPrintableTextStays) {
  struct Case {
    std::string_view text;
    std::string_view shown;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"plain text", "plain text"},
      {"two\nlines\r\n", "two\\nlines\\r\\n"},
      {"tab\there", "tab\\there"},
      {"\x1b[31mred", "\\u001b[31mred"},
      {"nul\0byte"sv, "nul\\u0000byte"},
      {"del\x7f", "del\\u007f"},
      {"\xc2\x9b"
       "2J",
       "\\u009b2J"},
      {"back\\slash \"quoted\"", "back\\slash \"quoted\""},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x99\x82"},
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
      {"lone \xc2", "lone \xc2"},
      {"not utf-8 \xff", "not utf-8 \xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_controls(c.text), c.shown) << c.text;
  }
}

}  // namespace
}  // namespace openrpc
