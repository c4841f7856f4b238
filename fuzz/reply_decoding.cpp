// Arbitrary bytes as the reply body of a call, decoded into each result
// record the client knows. Besides not crashing, a decoded record must
// survive being written back and decoded again unchanged, every error must
// have a display of one line without control characters, and an RPC
// error's data must be JSON text.
#include <kelo_proc_sdk/records.hpp>
#include <openrpc/call.hpp>
#include <openrpc/json.hpp>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  decode_as<kelo_proc_sdk::ServiceSetOutput>(body);
  decode_as<kelo_proc_sdk::ActionSetOutput>(body);
  decode_as<kelo_proc_sdk::ServiceRestartOutput>(body);
  decode_as<kelo_proc_sdk::ServiceStatusOutput>(body);
  decode_as<kelo_proc_sdk::ServiceStopOutput>(body);
  return 0;
}
