#include "logging.hpp"

#include <kelo_testing/environment.hpp>

#include <gtest/gtest.h>

#include <variant>

namespace kelo_orv {
namespace {

using kelo_testing::environment_of;

TEST(Logging, InstallingTwiceIsAStop) {
  const auto environment = environment_of({{"KELO_LOG", "off"}});
  ASSERT_TRUE(init_logging(environment));
  const auto second = init_logging(environment);
  ASSERT_FALSE(second);
  ASSERT_TRUE(std::holds_alternative<Stop>(second.error()));
  EXPECT_EQ(std::get<Stop>(second.error()).message, "Unable to install global subscriber");
}

}  // namespace
}  // namespace kelo_orv
