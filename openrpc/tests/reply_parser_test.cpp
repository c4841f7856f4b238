// The reply parser fed whole replies and the same bytes one at a time: every
// framing ends the body where it should, and every malformed reply fails
// with the text the transport's reports show, wherever the bytes are split.
#include "reply_parser.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace openrpc::detail {
namespace {

// All that can be observed after a reply was fed. Comparing it whole lets one expected value serve
// both for a single piece and for single bytes.
struct Outcome {
  // Stays 0 until the final head is complete. A reply whose status is 000 gives 0 as well.
  unsigned status = 0;
  std::string body;
  std::string error;  // the error's text, or "" for a whole reply
  std::string left;   // bytes after the reply, untaken
  // Empty when the length does not frame the body: for chunked replies, those ended by closing,
  // and a 204 even if it names a length.
  std::optional<std::uint64_t> length;

  bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `Outcome`.
void PrintTo(const Outcome& o, std::ostream* out) {
  *out << o.status << " body \"" << o.body << "\" error \"" << o.error << "\" left \"" << o.left
       << "\"";
}

// Feeds `reply` in pieces of `piece` bytes, as the driver does: what is not
// used is offered again with the next piece; then, unless the reply ended,
// the end of the stream.
Outcome parse(std::string_view reply, std::size_t piece, bool then_eof = true) {
  ReplyParser parser;
  Outcome out;
  std::string buffered;
  boost::system::error_code ec;
  // `piece` must not be 0, or `at` would never advance. The last piece may be shorter, as `substr`
  // stops at the end. An empty reply skips the loop and goes straight to the end of the stream.
  for (std::size_t at = 0; at < reply.size() && !ec; at += piece) {
    buffered.append(reply.substr(at, piece));
    // A call stops after the final head; the next one takes the body.
    for (std::size_t used = 1; used != 0 && !ec;) {
      // The room of 1 << 20, or 1048576 bytes, is far above every body here, so it does not limit
      // these cases.
      used = parser.put(buffered, out.body, std::size_t{1} << 20, ec);
      buffered.erase(0, used);
    }
  }
  // The end of the stream completes a body delimited by closing and turns a cut reply into an
  // error. The parser is told how many bytes still wait unused.
  if (!ec && !parser.done() && then_eof)
    ec = parser.put_eof(buffered.size());
  out.error = ec ? ec.message() : "";
  // Without an error and without an end, a reply that should have ended by its own framing is
  // reported here instead of passing as whole.
  if (!ec && !parser.done())
    out.error = "unfinished";
  // The status is asked for only after the head is done; before that there is none to report.
  out.status = parser.head_done() ? parser.status() : 0;
  out.left = buffered;
  out.length = parser.content_length();
  return out;
}

TEST(ReplyParser, EveryFramingEndsTheBodyWhereItShould) {
  struct Case {
    std::string_view what;
    std::string_view reply;
    Outcome expected;
    // Off by default, unlike the parameter of `parse`, so that a length or a last chunk has to end
    // the reply by itself. Only the cases delimited by closing turn it on.
    bool then_eof = false;
  };
  // Chunks are joined without their framing: sizes 5 and 6 give the 11 bytes of `hello world`.
  // Where chunked is not the last coding, the size line is body text and stays, giving `2\r\nok`.
  // Content codings such as gzip are not undone.
  const Case cases[] = {
      {"by length", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello", {200, "hello", "", "", 5}},
      {"a length list of one value",
       "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok",
       {200, "ok", "", "", 2}},
      {"bytes after the reply stay",
       "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nokEXTRA",
       {200, "ok", "", "EXTRA", 2}},
      {"chunked, with an extension and a trailer",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n"
       "6\r\n world\r\n0\r\ntrailer: x\r\n\r\n",
       {200, "hello world", "", "", std::nullopt}},
      {"chunked as the last of several codings",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       {200, "ok", "", "", std::nullopt}},
      {"delimited by closing",
       "HTTP/1.1 200 OK\r\n\r\nhello",
       {200, "hello", "", "", std::nullopt},
       true},
      {"chunked not last is delimited by closing",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked, gzip\r\n\r\n2\r\nok",
       {200, "2\r\nok", "", "", std::nullopt},
       true},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\ncontent-length: 2\r\n\r\nok", {200, "ok", "", "", 2}},
      {"interim heads skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nlink: </a>\r\n\r\n"
       "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok",
       {200, "ok", "", "", 2}},
      {"101 is final", "HTTP/1.1 101 Switching Protocols\r\n\r\n", {101, "", "", "", std::nullopt}},
      {"204 has no body, whatever its length says",
       "HTTP/1.1 204 No Content\r\ncontent-length: 9\r\n\r\n",
       {204, "", "", "", std::nullopt}},
      {"an empty reason, a folded field and odd spacing",
       "HTTP/1.1 404 \r\nx-a:\t v \r\n  folded\r\ncontent-length:  0 \r\n\r\n",
       {404, "", "", "", 0}},
      {"status 000 is the caller's to refuse",
       "HTTP/1.1 000 Zero\r\ncontent-length: 0\r\n\r\n",
       {0, "", "", "", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse(c.reply, c.reply.size(), c.then_eof), c.expected);
    // With single bytes, each line break and number is split across calls. Bytes offered after the
    // end must stay unused, so `EXTRA` gathers in `left` just as it does in one piece.
    EXPECT_EQ(parse(c.reply, 1, c.then_eof), c.expected);
  }
}

TEST(ReplyParser, AMalformedOrCutReplyFailsWithItsText) {
  // A single field of 9000 bytes, well formed apart from its size, so only the limit can refuse
  // it.
  const std::string big_field = "HTTP/1.1 200 OK\r\nx-big: " + std::string(9000, 'h') + "\r\n\r\n";
  struct Case {
    std::string_view what;
    std::string_view reply;
    std::string_view error;
  };
  // Before the first byte of a head the end is `end of stream`; inside a head or body it is
  // `partial message`. Both overflow cases are exactly 2^64, one more than 64 bits hold:
  // 18446744073709551616 in decimal, and a 1 with sixteen zeros in hex.
  const Case cases[] = {
      {"nothing at all", "", "end of stream"},
      {"a cut status line", "HTTP/1.1 20", "partial message"},
      {"a cut head", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n", "partial message"},
      {"a cut body", "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc", "partial message"},
      {"a cut chunk", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhel",
       "partial message"},
      {"no last chunk", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nok\r\n",
       "partial message"},
      // Each head begins afresh: nothing after an interim one is no reply.
      {"an interim head and nothing after", "HTTP/1.1 100 Continue\r\n\r\n", "end of stream"},
      {"not HTTP", "nonsense\r\n\r\n", "bad version"},
      {"binary", "\x16\x03\x01 not http at all\r\n\r\n", "bad version"},
      {"HTTP/2", "HTTP/2.0 200 OK\r\n\r\n", "bad version"},
      {"letters for a status", "HTTP/1.1 2x0 OK\r\n\r\n", "bad status"},
      {"no reason's space", "HTTP/1.1 200\r\n\r\n", "bad status"},
      {"a control character in the reason", "HTTP/1.1 200 O\x01K\r\n\r\n", "bad reason"},
      {"a CR alone", "HTTP/1.1 200 OK\rX\n\r\n", "bad line ending"},
      {"a head over the limit", big_field, "header limit exceeded"},
      {"a field without a colon", "HTTP/1.1 200 OK\r\nno colon\r\n\r\n", "bad field"},
      {"a field with an empty name", "HTTP/1.1 200 OK\r\n: v\r\n\r\n", "bad field"},
      {"a control character in a value", "HTTP/1.1 200 OK\r\nx: a\x7f\r\n\r\n", "bad value"},
      {"a folded length", "HTTP/1.1 200 OK\r\ncontent-length: 1\r\n 2\r\n\r\n", "bad value"},
      {"a length not a number", "HTTP/1.1 200 OK\r\ncontent-length: 1x\r\n\r\n",
       "bad Content-Length"},
      {"an empty length", "HTTP/1.1 200 OK\r\ncontent-length: \r\n\r\n", "bad Content-Length"},
      {"a length beyond 64 bits", "HTTP/1.1 200 OK\r\ncontent-length: 18446744073709551616\r\n\r\n",
       "bad Content-Length"},
      {"two lengths", "HTTP/1.1 200 OK\r\ncontent-length: 1\r\ncontent-length: 2\r\n\r\n",
       "multiple Content-Length"},
      {"a length after chunked",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\ncontent-length: 1\r\n\r\n",
       "bad Content-Length"},
      {"chunked after a length",
       "HTTP/1.1 200 OK\r\ncontent-length: 1\r\ntransfer-encoding: chunked\r\n\r\n",
       "bad Transfer-Encoding"},
      {"a chunk size not hex", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n",
       "bad chunk"},
      {"a chunk size beyond 64 bits",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n10000000000000000\r\n", "bad chunk"},
      {"a chunk without its line break",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nokX\r\n0\r\n\r\n", "bad chunk"},
      {"a chunk extension without its semicolon",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2 x\r\nok\r\n0\r\n\r\n",
       "bad chunk extension"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the text is compared, as a failed reply may leave a status or part of a body behind.
    EXPECT_EQ(parse(c.reply, c.reply.size()).error, c.error);
    EXPECT_EQ(parse(c.reply, 1).error, c.error);
  }
}

TEST(ReplyParser, TheBodyTakesNoMoreThanItsRoomAndNothingAfterTheHead) {
  // A body of five bytes is read with room for three, so it takes two calls after the head.
  const std::string_view reply = "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello";
  ReplyParser parser;
  std::string body;
  boost::system::error_code ec;
  // The first call ends with the head, so that the caller sizes the room.
  auto used = parser.put(reply, body, 100, ec);
  ASSERT_FALSE(ec);
  EXPECT_TRUE(parser.head_done());
  // Still empty, although the bytes of `hello` were already in the input of that call.
  EXPECT_EQ(body, "");
  EXPECT_EQ(parser.remaining(), 5U);
  // Resumes at the first unused byte, since the parser leaves unused input to the caller to offer
  // again.
  used += parser.put(reply.substr(used), body, 3, ec);
  EXPECT_EQ(body, "hel");
  // 5 - 3 = 2 bytes are still due.
  EXPECT_EQ(parser.remaining(), 2U);
  EXPECT_FALSE(parser.done());
  // The room counts for one call and not for the whole body. Three would fit again, but the length
  // allows only the last two.
  used += parser.put(reply.substr(used), body, 3, ec);
  EXPECT_EQ(body, "hello");
  EXPECT_TRUE(parser.done());
  // The counts of the three calls add up to the whole reply, so no byte was skipped or taken
  // twice.
  EXPECT_EQ(used, reply.size());
}

}  // namespace
}  // namespace openrpc::detail
