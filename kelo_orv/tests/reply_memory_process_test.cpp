// What a large reply costs the program, read as the peak resident size of a
// `kelo_orv --stop` run (GNU time's %M): a reply body within the limit costs
// about its own size, not a multiple of it, and a body that never ends
// costs no more than the limit, both above a run with a small reply. The
// bounds leave room for the allocator, so that only a whole extra copy of
// the body, or a body without a limit, fails them.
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

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
constexpr bool sanitized = __has_feature(address_sanitizer);
#else
constexpr bool sanitized = false;
#endif

TEST_F(ReplyMemory, ALargeReplyCostsAboutItsSizeAndAnEndlessOneNoMoreThanTheLimit) {
  if (::access(gnu_time, X_OK) != 0)
    GTEST_SKIP() << "GNU time is not installed";
  // The sanitizer's shadow memory and quarantine are no measure of the program.
  if (sanitized)
    GTEST_SKIP() << "built with AddressSanitizer";
  constexpr long body = 15 * mib;
  const auto [baseline, small] = [&] {
    FakePeer peer(manager_socket(), kelo_testing::always(200, status_reply(10)));
    return stop_peak();
  }();
  ASSERT_EQ(small.termination, exited(0)) << small.err;
  ASSERT_GT(baseline, 0);
  struct Case {
    const char* what;
    Script reply;
    long bound;  // KiB above the baseline
    std::string err;
  };
  const Case cases[] = {
      // Read once into a buffer of its size and parsed once: twice its size,
      // where one more copy would make it three times.
      {"a 15 MiB reply", Script::respond(200, status_reply(body * 1024)), body * 5 / 2, ""},
      {"a body that never ends",
       Script{}
           .send("HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n")
           .flood(std::string(1 << 16, ' ')),
       2 * 16 * mib,
       "Error: service_status failed for kelo_orv: Transport error: Failed to read response "
       "body: the reply body exceeds the limit of 16 MiB\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Script reply = c.reply;
    FakePeer peer(manager_socket(), [reply](const kelo_testing::HttpRequest&) { return reply; });
    const auto [peak, result] = stop_peak();
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.termination, exited(c.err.empty() ? 0 : 1));
    EXPECT_LT(peak - baseline, c.bound)
        << "peak " << peak << " KiB, baseline " << baseline << " KiB";
  }
}

}  // namespace
}  // namespace kelo_orv
