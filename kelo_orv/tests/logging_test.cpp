#include "logging.hpp"

#include "environment_table.hpp"

#include <gtest/gtest.h>

namespace kelo_orv {
namespace {

using test_support::environment_of;

TEST(LoggingDeathTest, InstallingTwiceStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto environment = environment_of({{"KELO_LOG", "off"}});
  EXPECT_EXIT(
      {
        init_logging(environment);
        init_logging(environment);
      },
      ::testing::ExitedWithCode(1), "^Unable to install global subscriber\n$");
}

}  // namespace
}  // namespace kelo_orv
