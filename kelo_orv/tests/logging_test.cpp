/*
 * Shows that init_logging succeeds once and turns a second call into a Stop.
 */
#include "logging.hpp"

#include "stop_message.hpp"
#include <kelo_testing/environment.hpp>

#include <gtest/gtest.h>

namespace kelo_orv {
namespace {

using kelo_testing::environment_of;

TEST(Logging, InstallingTwiceIsAStop) {
  const auto environment = environment_of({{"KELO_LOG", "off"}});
  // No earlier test in this process may have installed logging.
  ASSERT_TRUE(init_logging(environment));
  EXPECT_EQ(test_support::stop_message(init_logging(environment)),
            "Unable to install global subscriber");
}

}  // namespace
}  // namespace kelo_orv
