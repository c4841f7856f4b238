// What a large reply costs the program, read as the peak resident size of a
// `kelo_orv --stop` run (GNU time's %M): a reply body within the limit costs
// a small multiple of its own size, whatever it holds (controls that escape
// to six bytes each, an RPC error's long message, members the record ignores
// with millions of items), and a body that never ends costs no more than the
// limit, all above a run with a small reply. The peer's text in the report
// is cut to its first few KiB. The bounds leave room for the allocator, so
// that only a whole extra copy of the body, or a body without a limit, fails
// them.
#include "commands_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kelo_orv {
namespace {

using kelo_testing::exited;
using kelo_testing::FakePeer;
using kelo_testing::Script;
using test_support::CommandProcess;

constexpr const char* gnu_time = "/usr/bin/time";
constexpr long mib = 1024;  // in KiB, the unit of %M
// How much of a peer's text a report shows (openrpc::max_shown_peer_text,
// which the program's own tests do not link).
constexpr std::size_t openrpc_shown = 4096;

// A status reply of about `size` bytes: "exited", with a long member that
// the call ignores.
std::string status_reply(std::size_t size) {
  return R"({"jsonrpc":"2.0","result":{"state":"exited","pad":")" + std::string(size, 'p') +
         R"("},"id":1})";
}

class ReplyMemory : public CommandProcess {
 protected:
  // The peak resident size of one --stop run in KiB, and its report.
  std::pair<long, kelo_testing::RunResult> stop_peak() {
    const auto report = dir_.path() / "peak";
    auto result = kelo_testing::run(
        gnu_time,
        {.arguments = {"-f", "%M", "-o", report.string(), test_support::binary.string(), "--stop"},
         .environment = environment()},
        test_support::exit_timeout);
    // The figure is the last line; a failed run's status line comes before it.
    long peak = -1;
    std::ifstream in(report);
    for (std::string line; std::getline(in, line);)
      peak = std::atol(line.c_str());
    return {peak, std::move(result)};
  }
};

TEST_F(ReplyMemory, AnyReplyCostsASmallMultipleOfItsSizeAndAnEndlessOneNoMoreThanTheLimit) {
  if (::access(gnu_time, X_OK) != 0)
    GTEST_SKIP() << "GNU time is not installed";
  // The sanitizer's shadow memory and quarantine are no measure of the program.
  if (KELO_ADDRESS_SANITIZED)
    GTEST_SKIP() << "built with AddressSanitizer";
  constexpr long body = 15 * mib;
  constexpr std::size_t limit = 16 << 20;  // the largest body read, in bytes
  const auto [baseline, small] = [&] {
    FakePeer peer(manager_socket(), kelo_testing::always(200, status_reply(10)));
    return stop_peak();
  }();
  ASSERT_EQ(small.termination, exited(0)) << small.err;
  ASSERT_GT(baseline, 0);

  // The start of peer text a report shows: `count` escapes of characters of
  // `size` bytes, and the count of the bytes left out of `total`.
  const auto shown = [](std::string_view escape, std::size_t size, std::size_t total) {
    std::string text;
    for (std::size_t i = 0; i < openrpc_shown / size; ++i)
      text += escape;
    return fmt::format("{}\xe2\x80\xa6 ({} more bytes)", text, total - openrpc_shown);
  };
  const std::string failed = "Error: service_status failed for kelo_orv: ";
  const std::string http_500 = "Transport error: HTTP 500 Internal Server Error from /rpc: ";
  // A JSON-RPC error whose message is as many \u0001 as the limit holds.
  const std::string error_head = R"({"jsonrpc":"2.0","error":{"code":-32000,"message":")";
  const std::string error_tail = R"("},"id":1})";
  const std::size_t escapes = (limit - error_head.size() - error_tail.size()) / 6;
  std::string rpc_error = error_head;
  for (std::size_t i = 0; i < escapes; ++i)
    rpc_error += "\\u0001";
  rpc_error += error_tail;
  // Status results with a member the record ignores, filled to the limit.
  const auto ignored = [&](std::string_view item) {
    std::string reply = R"({"jsonrpc":"2.0","result":{"state":"exited","pad":[)";
    const std::string tail = "]},\"id\":1}";
    const std::size_t count = (limit - reply.size() - tail.size()) / (item.size() + 1);
    for (std::size_t i = 0; i < count; ++i) {
      reply += item;
      reply += ',';
    }
    reply.pop_back();
    return reply + tail;
  };
  struct Case {
    const char* what;
    Script reply;
    long bound;  // KiB above the baseline
    std::string err;
  };
  // Besides the 15 MiB reply, each reply fills the limit: three times that is
  // the bound, where one more copy of it, or a parse of its every item,
  // exceeds it.
  constexpr long three_bodies = 3 * 16 * mib;
  const Case cases[] = {
      // Read once into a buffer of its size, the record read straight from
      // it; the bound is the one of the DOM parse that came before.
      {"a 15 MiB reply", Script::respond(200, status_reply(body * 1024)), body * 5 / 2, ""},
      {"a body that never ends",
       Script{}
           .send("HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n")
           .flood(std::string(1 << 16, ' ')),
       2 * 16 * mib,
       "Error: service_status failed for kelo_orv: Transport error: Failed to read response "
       "body: the reply body exceeds the limit of 16 MiB\n"},
      {"a 500 with a body of C0 controls", Script::respond(500, std::string(limit, '\x01')),
       three_bodies, failed + http_500 + shown("\\u0001", 1, limit) + "\n"},
      {"a 500 with a body of C1 controls",
       Script::respond(500,
                       [&] {
                         std::string text;
                         for (std::size_t i = 0; i < limit / 2; ++i)
                           text += "\xc2\x9b";
                         return text;
                       }()),
       three_bodies, failed + http_500 + shown("\\u009b", 2, limit) + "\n"},
      {"an RPC error with a long message", Script::respond(200, rpc_error), three_bodies,
       failed + "RPC error -32000: " + shown("\\u0001", 1, escapes) + "\n"},
      {"an ignored member of zeros", Script::respond(200, ignored("0")), three_bodies, ""},
      {"an ignored member of empty objects", Script::respond(200, ignored("{}")), three_bodies, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Script reply = c.reply;
    FakePeer peer(manager_socket(), [reply](const kelo_testing::HttpRequest&) { return reply; });
    const auto [peak, result] = stop_peak();
    EXPECT_EQ(result.err, c.err);
    if (c.err.empty()) {
      EXPECT_EQ(result.out, "kelo_orv is already stopped\nkelo_orv stopped successfully\n");
    }
    EXPECT_EQ(result.termination, exited(c.err.empty() ? 0 : 1));
    EXPECT_LT(peak - baseline, c.bound)
        << "peak " << peak << " KiB, baseline " << baseline << " KiB";
  }
}

}  // namespace
}  // namespace kelo_orv
