/*
 * Checks how text from elsewhere is made fit to show: escape_controls turns characters that would
 * act on a terminal or reorder a line into visible escapes, and peer_excerpt shortens long text.
 * Both work on UTF-8 bytes and must also cope with input that is not valid UTF-8.
 */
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
  // Incomplete or invalid bytes stay as they are. So do backslashes, which means a newline and a
  // typed `\n` look alike in the result and it cannot be decoded back. The NUL row needs the `sv`
  // suffix to keep its full length, and "2J" stands apart because the hex escape before it would
  // take in the 2.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"two\nlines\r\n", "two\\nlines\\r\\n"},
      {"tab\there", "tab\\there"},
      {"\b\f\v", "\\b\\f\\u000b"},
      {"\x1b[31mred", "\\u001b[31mred"},
      {"nul\0byte"sv, "nul\\u0000byte"},
      {"del\x7f", "del\\u007f"},
      {"\xc2\x9b"
       "2J",
       "\\u009b2J"},
      // The ends of the C1 range, and the characters just outside it.
      {"\xc2\x80|\xc2\x9f", "\\u0080|\\u009f"},
      {"\xc2\xa0|\xc1\xbf", "\xc2\xa0|\xc1\xbf"},
      // Bidirectional embeddings, overrides and isolates would reorder the
      // line; their neighbours are printable.
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
       "\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
      {"txt\xe2\x80\xae"
       "gpj.exe",
       "txt\\u202egpj.exe"},
      {"\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"cut \xe2\x80", "cut \xe2\x80"},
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

TEST(PeerExcerpt, LongTextIsCutAtACharacterAndTheRestCounted) {
  struct Case {
    const char* what;
    std::string text;
    // Counted in bytes of the input; the ellipsis and the count come on top of it.
    std::size_t limit;
    std::string shown;
  };
  // For "abc" and a two-byte character, the limit of 4 falls inside that character, so the cut
  // moves back to 3 and 5 - 3 = 2 bytes remain. Three steps back are enough, as a UTF-8 character
  // has at most four bytes.
  const Case cases[] = {
      {"shorter", "abc", 4, "abc"},
      {"exactly the limit", "abcd", 4, "abcd"},
      {"one byte more", "abcde", 4, "abcd\xe2\x80\xa6 (1 more bytes)"},
      {"the cut in a two-byte character", "abc\xc3\xa9", 4, "abc\xe2\x80\xa6 (2 more bytes)"},
      {"the cut in a four-byte character", "a\xf0\x9f\x99\x82z", 4, "a\xe2\x80\xa6 (5 more bytes)"},
      {"the cut after a whole character", "ab\xc3\xa9z", 4,
       "ab\xc3\xa9\xe2\x80\xa6 (1 more bytes)"},
      {"not UTF-8: backs up three bytes at most", std::string(8, '\x80'), 4,
       "\x80\xe2\x80\xa6 (7 more bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer_excerpt(c.text, c.limit), c.shown) << c.what;
  }
  // Without a second argument the limit is max_shown_peer_text.
  EXPECT_EQ(peer_excerpt(std::string(max_shown_peer_text + 10, 'x')),
            std::string(max_shown_peer_text, 'x') + "\xe2\x80\xa6 (10 more bytes)");
}

}  // namespace
}  // namespace openrpc
