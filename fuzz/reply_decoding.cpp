// Arbitrary bytes as the reply body of a call, decoded into each result
// record the client knows. Besides not crashing, a decoded record must
// survive being written back and decoded again unchanged, and every error
// must have a display.
#include <kelo_proc_sdk/records.hpp>
#include <openrpc/call.hpp>
#include <openrpc/json.hpp>

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

template <class Result>
void decode_as(std::string_view body) {
  const auto decoded = openrpc::decode_response<Result>(body);
  if (!decoded) {
    const std::string display = fmt::format("{}", decoded.error());
    if (display.empty())
      std::abort();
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
