// Arbitrary bytes as the reply body of a call, decoded into each result
// record the client knows. Besides not crashing, a decoded record must
// survive being written back and decoded again unchanged, every error must
// have a display of one line without control characters, and an RPC
// error's data must be JSON text. Where the body is JSON, each record read
// straight from its text (the body's and its "result" member's) must be the
// one read from its document, or fail with the same message.
#include <kelo_proc_sdk/records.hpp>
#include <openrpc/call.hpp>
#include <openrpc/json.hpp>
#include <openrpc/json_source.hpp>
#include <openrpc/json_text.hpp>

#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

namespace {

template <class Result>
void decode_as(std::string_view body) {
  const auto decoded = openrpc::decode_response<Result>(body);
  if (!decoded) {
    const openrpc::RpcError error = decoded.error();
    const std::string display = fmt::format("{}", error);
    if (display.empty())
      std::abort();
    for (const char c : display) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        std::fprintf(stderr, "control character in the display: %s\n", display.c_str());
        std::abort();
      }
    }
    if (const auto* rpc = std::get_if<openrpc::RpcError::Rpc>(&error.kind)) {
      boost::json::parse_options options;
      options.max_depth = openrpc::max_reply_depth;
      boost::system::error_code ec;
      if (rpc->data)
        (void)boost::json::parse(rpc->data->str(), ec, {}, options);
      if (ec) {
        std::fprintf(stderr, "error data is not JSON: %s\n", rpc->data->str().c_str());
        std::abort();
      }
    }
    return;
  }
  // The same record in a minimal envelope must decode to itself.
  const std::string again =
      R"({"jsonrpc":"2.0","result":)" + openrpc::to_json(*decoded) + R"(,"id":1})";
  const auto redecoded = openrpc::decode_response<Result>(again);
  if (!redecoded || !(*redecoded == *decoded)) {
    std::fprintf(stderr, "record does not round-trip: %s\n", again.c_str());
    std::abort();
  }
}

template <class Result>
void same_from_text_and_document(std::string_view text, const boost::json::value& document) {
  const auto from_text = openrpc::read_json_source<Result>(text);
  const auto from_document = openrpc::read_json<Result>(document);
  if (from_text.has_value() != from_document.has_value()) {
    std::fprintf(stderr, "read from text %s, from its document %s: %.*s\n",
                 from_text ? "succeeds" : from_text.error().message().c_str(),
                 from_document ? "succeeds" : from_document.error().message().c_str(),
                 static_cast<int>(text.size()), text.data());
    std::abort();
  }
  const bool same = from_text ? *from_text == *from_document
                              : from_text.error().message() == from_document.error().message();
  if (!same) {
    std::fprintf(stderr, "read from text and from its document differ: %.*s\n",
                 static_cast<int>(text.size()), text.data());
    std::abort();
  }
}

// The results, and the params records for their lists, maps and nesting.
void same_both_ways(std::string_view text, const boost::json::value& document) {
  using namespace kelo_proc_sdk;
  same_from_text_and_document<ServiceSetOutput>(text, document);
  same_from_text_and_document<ServiceRestartOutput>(text, document);
  same_from_text_and_document<ServiceStatusOutput>(text, document);
  same_from_text_and_document<ServiceStopOutput>(text, document);
  same_from_text_and_document<ActionSetInput>(text, document);
  same_from_text_and_document<ServiceSetInput>(text, document);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  decode_as<kelo_proc_sdk::ServiceSetOutput>(body);
  decode_as<kelo_proc_sdk::ActionSetOutput>(body);
  decode_as<kelo_proc_sdk::ServiceRestartOutput>(body);
  decode_as<kelo_proc_sdk::ServiceStatusOutput>(body);
  decode_as<kelo_proc_sdk::ServiceStopOutput>(body);

  boost::json::parse_options options;
  options.max_depth = openrpc::max_reply_depth;
  boost::system::error_code ec;
  const boost::json::value document = boost::json::parse(body, ec, {}, options);
  if (ec)
    return 0;
  same_both_ways(body, document);
  if (const auto result = openrpc::member_source(body, "result"))
    same_both_ways(*result, document.as_object().at("result"));
  return 0;
}
