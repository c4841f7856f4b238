#include "socket_dir.hpp"

#include "stop_message.hpp"
#include <kelo_testing/environment.hpp>

#include <gtest/gtest.h>

namespace kelo_orv {
namespace {

using kelo_testing::environment_of;

// The rule itself is the client library's (its discovery test holds the
// table); what the program adds is the stop.
TEST(ProgramSocketDir, IsTheProgramsDirectoryOrTheStopWithoutHome) {
  const auto dir = program_socket_dir(environment_of({{"HOME", "/home/u/"}}));
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->string(), "/home/u//kelo/var/sockets/kelo_orv");

  for (const auto& environment :
       {environment_of({}), environment_of({{"XDG_RUNTIME_DIR", "/run/user/1"}})}) {
    EXPECT_EQ(test_support::stop_message(program_socket_dir(environment)), "HOME must be set");
  }
}

}  // namespace
}  // namespace kelo_orv
