// The option a mistyped one most likely meant, for the usage error.
#include <kelo_proc_dev/option_hint.hpp>

#include <gtest/gtest.h>

namespace kelo_proc_dev {
namespace {

TEST(ClosestOption, NamesTheOptionOfATypingSlipOrOfAnUnambiguousBeginning) {
  const std::vector<std::string> known{"--socket", "--status", "--state-dir", "--log-dir",
                                       "--logs",   "--follow", "--verbose",   "-v"};
  struct Case {
    const char* typed;
    std::optional<std::string> meant;
  };
  const Case cases[] = {
      {"--stauts", "--status"},           // two letters swapped
      {"--sokcet", "--socket"},           // the same, elsewhere
      {"--statu", "--status"},            // the only option it begins
      {"--verbos", "--verbose"},          // begun, and a letter short
      {"--folow", "--follow"},            // a letter left out
      {"--followw", "--follow"},          // a letter added
      {"--state-dri=/x", "--state-dir"},  // its value aside
      {"--log", "--logs"},                // begins two, one letter away from one
      {"--sta", std::nullopt},            // begins three, near none
      {"--x", std::nullopt},              // as short as "-v", yet not a slip of it
      {"--frobnicate", std::nullopt},     // nothing near
      {"--", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(closest_option(c.typed, known), c.meant) << c.typed;
}

}  // namespace
}  // namespace kelo_proc_dev
