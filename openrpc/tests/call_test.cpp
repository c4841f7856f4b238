/*
 * Checks the two halves of a call on plain text, with no transport: encode_request must give exact
 * bytes, and decode_response must give the right record or error. The decoding tests mostly run
 * tables of replies through outcome, which folds success and failure into one string, so a table
 * can mix both. Later tests look closer at the error object, at its data kept as the peer wrote
 * it, and at the nesting limit. The expected strings include the full error texts, so a change of
 * wording in the decoder shows up here.
 */
#include "call_records.hpp"
#include <openrpc/call.hpp>

#include <boost/describe/class.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace openrpc {
namespace {

using test_records::NameParams;
using test_records::StatusResult;

// Its members are not optional, unlike those of StatusResult, so a reply that lacks one has to
// fail; the initial values do not fill the gap.
struct StopResult {
  std::int64_t cancelled = 0;
  bool ok = false;
};
// The order given here is the order in which to_json writes the members, whatever order the reply
// had them in.
BOOST_DESCRIBE_STRUCT(StopResult, (), (cancelled, ok))

TEST(EncodeRequest, WritesTheEnvelopeCompactlyInWireOrder) {
  struct Case {
    std::string body;
    const char* expected;
  };
  const Case cases[] = {
      {encode_request("service.status", NameParams{"kelo_orv", std::nullopt}, 1),
       R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"kelo_orv"},"id":1})"},
      {encode_request("service.stop", NameParams{"kelo_orv", std::nullopt}, 2),
       R"({"jsonrpc":"2.0","method":"service.stop","params":{"name":"kelo_orv"},"id":2})"},
      {encode_request("m", NameParams{"n\x01\xe2\x80\x94", "c"},
                      std::numeric_limits<std::uint64_t>::max()),
       "{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{\"name\":\"n\\u0001\xe2\x80\x94\","
       "\"context\":\"c\"},\"id\":18446744073709551615}"},
      {encode_request("odd \"method\"", NameParams{}, 0),
       R"({"jsonrpc":"2.0","method":"odd \"method\"","params":{"name":""},"id":0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.body, c.expected);
  }
}

// The outcome of decoding, as one comparable text: the result record written
// back as JSON, or the display of the error.
template <class Result>
std::string outcome(std::string_view body) {
  const auto decoded = decode_response<Result>(body);
  if (!decoded)
    return fmt::format("{}", decoded.error());
  // Unset optionals are not written, so "{}" means that the reply decoded but gave neither member
  // a value.
  return to_json(*decoded);
}

TEST(DecodeResponse, TurnsEveryReplyIntoItsResultOrError) {
  struct Case {
    const char* body;
    const char* outcome;
  };
  // Errors tell the stage that failed: "Failed to parse response" covers the JSON text and the
  // envelope, "Failed to deserialize result" the record inside it. Member paths start at the
  // object of that stage, hence "error.code" but plain "pid". Byte positions count from 0: the
  // complete object in the extra data row is 36 bytes long and a blank follows, so the second
  // object starts at byte 37; without its closing brace the same object ends at byte 35.
  const Case cases[] = {
      // Accepted as they are: any id, any version text, surrounding whitespace.
      {R"({"jsonrpc":"2.0","result":{"pid":42,"state":"running"},"id":1})",
       R"({"pid":42,"state":"running"})"},
      {" \r\n\t{\"jsonrpc\":\"2.0\",\"result\":{},\"id\":1} \n", "{}"},
      {R"({"id":999,"jsonrpc":"1.0","result":{"state":"exited","extra":[1]}})",
       R"({"state":"exited"})"},
      {R"({"jsonrpc":"2.0","result":{},"id":18446744073709551615})", "{}"},
      {R"({"jsonrpc":"2.0","result":{"pid":null},"error":null,"id":1})", "{}"},
      // "error" wins over "result".
      {R"({"jsonrpc":"2.0","result":{"state":"running"},"error":{"code":-32000,"message":"boom"},"id":1})",
       "RPC error -32000: boom"},
      {R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1})",
       "RPC error -32601: Method not found"},
      {R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found","data":{"x":1}},"id":1})",
       R"(RPC error -32601: Method not found (data: {"x":1}))"},
      {R"({"jsonrpc":"2.0","error":{"code":1,"message":"m","data":null},"id":1})",
       "RPC error 1: m"},
      {R"({"jsonrpc":"2.0","error":{"code":1,"message":"m","data":[1,"a"]},"id":1})",
       R"(RPC error 1: m (data: [1,"a"]))"},
      // Neither.
      {R"({"jsonrpc":"2.0","result":null,"id":1})",
       "Invalid response: Response contains neither result nor error"},
      {R"({"jsonrpc":"2.0","id":1})",
       "Invalid response: Response contains neither result nor error"},
      // Not a response envelope.
      {"", "Deserialization error: Failed to parse response: incomplete JSON at byte 0"},
      {"   ", "Deserialization error: Failed to parse response: incomplete JSON at byte 3"},
      {R"({"jsonrpc":"2.0","result":{},"id":1} {})",
       "Deserialization error: Failed to parse response: extra data at byte 37"},
      {R"({"jsonrpc":"2.0","result":{},"id":1)",
       "Deserialization error: Failed to parse response: incomplete JSON at byte 35"},
      {"not json", "Deserialization error: Failed to parse response: syntax error at byte 0"},
      {R"([{"jsonrpc":"2.0","result":{},"id":1}])",
       "Deserialization error: Failed to parse response: expected an object, got an array"},
      {R"({"result":{},"id":1})",
       "Deserialization error: Failed to parse response: jsonrpc: missing required member"},
      {R"({"jsonrpc":2,"result":{},"id":1})",
       "Deserialization error: Failed to parse response: jsonrpc: expected a string, got an "
       "integer"},
      {R"({"jsonrpc":"2.0","result":{}})",
       "Deserialization error: Failed to parse response: id: missing required member"},
      {R"({"jsonrpc":"2.0","result":{},"id":null})",
       "Deserialization error: Failed to parse response: id: required member is null"},
      {R"({"jsonrpc":"2.0","result":{},"id":-1})",
       "Deserialization error: Failed to parse response: id: expected an unsigned integer, got -1"},
      {R"({"jsonrpc":"2.0","result":{},"id":1.5})",
       "Deserialization error: Failed to parse response: id: expected an unsigned 64-bit "
       "integer, got a floating-point number"},
      {R"({"jsonrpc":"2.0","result":{},"id":"1"})",
       "Deserialization error: Failed to parse response: id: expected an unsigned 64-bit "
       "integer, got a string"},
      {R"({"jsonrpc":"2.0","error":{"message":"m"},"id":1})",
       "Deserialization error: Failed to parse response: error.code: missing required member"},
      {R"({"jsonrpc":"2.0","error":{"code":1.5,"message":"m"},"id":1})",
       "Deserialization error: Failed to parse response: error.code: expected a signed 64-bit "
       "integer, got a floating-point number"},
      {R"({"jsonrpc":"2.0","error":"boom","id":1})",
       "Deserialization error: Failed to parse response: error: expected an object, got a "
       "string"},
      // A result that does not fit the record.
      {R"({"jsonrpc":"2.0","result":{"pid":1.5},"id":1})",
       "Deserialization error: Failed to deserialize result: pid: expected a signed 64-bit "
       "integer, got a floating-point number"},
      {R"({"jsonrpc":"2.0","result":[],"id":1})",
       "Deserialization error: Failed to deserialize result: expected an object, got an array"},
      {R"({"jsonrpc":"2.0","result":true,"id":1})",
       "Deserialization error: Failed to deserialize result: expected an object, got a boolean"},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the body is printed to tell which one failed.
    EXPECT_EQ(outcome<StatusResult>(c.body), c.outcome) << c.body;
  }
}

TEST(DecodeResponse, RequiredResultMembersMustBeThere) {
  EXPECT_EQ(outcome<StopResult>(R"({"jsonrpc":"2.0","result":{"ok":true},"id":2})"),
            "Deserialization error: Failed to deserialize result: cancelled: missing required "
            "member");
  // A zero that is present is a value like any other and must not be taken for a missing member.
  // The output also has the members in the described order, not the reply's.
  EXPECT_EQ(outcome<StopResult>(R"({"jsonrpc":"2.0","result":{"ok":true,"cancelled":0},"id":2})"),
            R"({"cancelled":0,"ok":true})");
}

// Looks into the RpcError itself, where the tables compare only its display.
TEST(DecodeResponse, KeepsTheErrorObjectAsItCame) {
  const auto decoded = decode_response<StatusResult>(
      R"({"jsonrpc":"2.0","error":{"code":-9223372036854775808,"message":"m \u2014 x",)"
      R"("data":{"nested":[1,{"a":null}]}},"id":1})");
  // Fatal, since there is no error to read below if the reply decoded to a result.
  ASSERT_FALSE(decoded);
  const RpcError error = decoded.error();
  // Checked first because std::get throws when the variant holds another kind.
  ASSERT_TRUE(error.is<RpcError::Rpc>());
  const auto& rpc = std::get<RpcError::Rpc>(error.kind);
  // The lowest signed 64-bit value has no positive counterpart in that type, so a reader that took
  // the digits first and negated them afterwards would overflow.
  EXPECT_EQ(rpc.code, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(rpc.message, "m \xe2\x80\x94 x");
  // Compared as a parsed value, so this says nothing about spacing or the spelling of numbers.
  EXPECT_EQ(rpc.data, boost::json::parse(R"({"nested":[1,{"a":null}]})"));
}

// An error's data is shown as the JSON text the peer wrote, only the blanks
// between tokens dropped: numbers keep their digits where a double would
// not, strings keep their escapes, and the member read is the one the parser
// keeps.
TEST(DecodeResponse, ErrorDataIsTheTextThePeerWrote) {
  struct Case {
    const char* error;  // the "error" member's value
    const char* outcome;
  };
  // The values are picked so that a round trip through a parsed value would show: 1e400 is beyond
  // the range of a double, the thirty-digit number beyond 64 bits, and 0.1000 would lose its
  // zeros. In the last row the later null wins over the earlier 1, so no data is displayed.
  const Case cases[] = {
      {R"({"code":1,"message":"m","data":{"a":1.5,"c":[0.25]}})",
       R"(RPC error 1: m (data: {"a":1.5,"c":[0.25]}))"},
      {R"({"code":1,"message":"m","data":1e400})", "RPC error 1: m (data: 1e400)"},
      {R"({"code":1,"message":"m","data":123456789012345678901234567890})",
       "RPC error 1: m (data: 123456789012345678901234567890)"},
      {R"({"code":1,"message":"m","data":[-0,1E+2,0.1000,-9223372036854775809]})",
       "RPC error 1: m (data: [-0,1E+2,0.1000,-9223372036854775809])"},
      {"{\"code\":1,\"message\":\"m\",\"data\" :\r\n\t{ \"a\" : [ 1 , 2 ] , \"s\" : \"x y , } ]\" "
       "} }",
       R"(RPC error 1: m (data: {"a":[1,2],"s":"x y , } ]"}))"},
      {R"({"code":1,"message":"m","data":["a\"b\\",  "\u00e9\/"]})",
       R"(RPC error 1: m (data: ["a\"b\\","\u00e9\/"]))"},
      // The last of duplicate members counts, as for the parser; a key may
      // be spelled with escapes; "error" and "data" elsewhere are not it.
      {R"({"code":1,"message":"m","data":1,"data":[2]})", "RPC error 1: m (data: [2])"},
      {R"({"code":1,"message":"m","\u0064ata":3})", "RPC error 1: m (data: 3)"},
      {R"({"code":1,"message":"\"data\":1","x":{"data":0},"data":false})",
       R"(RPC error 1: "data":1 (data: false))"},
      {R"({"code":1,"message":"m","data":1,"data":null})", "RPC error 1: m"},
  };
  for (const auto& c : cases) {
    // Every body also holds two decoys: an "error" with data 9 inside the result, and an earlier
    // top-level "error" with code 0 and data 0. Only the last top-level one counts, so picking the
    // wrong one would show as data 9 or as "RPC error 0: first".
    const std::string body = std::string(R"({"jsonrpc":"2.0","result":{"error":{"data":9}},)") +
                             R"("error":{"code":0,"message":"first","data":0},"error":)" + c.error +
                             R"(,"id":1})";
    EXPECT_EQ(outcome<StatusResult>(body), c.outcome) << body;
  }
}

// As many arrays inside each other as levels says: nested(2) is "[[]]".
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// Replies nested deeper than the parser's default of 32, anywhere in the
// reply, are read up to the limit; beyond it, however deep, the reply fails
// as too deep, before anything is built from it.
TEST(DecodeResponse, AnyRealDepthIsReadAndAPathologicalOneFails) {
  struct Case {
    std::size_t levels;  // of the arrays two levels into the reply
    bool read;
  };
  // Two levels come on top of each number. So 29 makes 31, still within the parser's default of
  // 32, and 31 makes 33, the first row past it. max_reply_depth - 2 lands exactly on the limit and
  // is read, while one more level fails.
  const Case cases[] = {
      {29, true},
      {31, true},
      {300, true},
      {max_reply_depth - 2, true},
      {max_reply_depth - 1, false},
      {100'000, false},
  };
  for (const Case& c : cases) {
    // Built anew for each depth, because the outcome for the error's data repeats the nested
    // arrays.
    struct Place {
      const char* what;
      std::string before;  // the reply up to the nested arrays
      std::string after;
      std::string read;  // the outcome when it is read
    };
    // Covers values that are skipped as well as one that is kept, as the limit has to hold for
    // both.
    const Place places[] = {
        {"an ignored member of the result", R"({"jsonrpc":"2.0","result":{"pid":7,"deep":)",
         R"(},"id":1})", R"({"pid":7})"},
        {"the error's data", R"({"jsonrpc":"2.0","error":{"code":1,"message":"m","data":)",
         R"(},"id":1})", "RPC error 1: m (data: " + nested(c.levels) + ")"},
        {"an ignored member of the envelope", R"({"jsonrpc":"2.0","x":[)",
         R"(],"result":{},"id":1})", "{}"},
    };
    for (const Place& place : places) {
      // Each place is two levels deep already: the envelope and one more.
      const std::string body = place.before + nested(c.levels) + place.after;
      // The text before the arrays opens two levels, so max_reply_depth - 2 brackets still fit and
      // the one after them is reported. For the envelope member that text is 22 bytes long, which
      // gives byte 20 + max_reply_depth. The position is the same for one level too many and for
      // 100'000, as reading stops at the first bracket over the limit.
      const std::string expected =
          c.read ? place.read
                 : fmt::format(
                       "Deserialization error: Failed to parse response: too deep at "
                       "byte {}",
                       place.before.size() + max_reply_depth - 2);
      // Names the place and the depth rather than the body, which can run to more than 200'000
      // characters.
      EXPECT_EQ(outcome<StatusResult>(body), expected) << place.what << ", " << c.levels;
    }
  }
}

}  // namespace
}  // namespace openrpc
