#include "socket_dir.hpp"

#include "environment_table.hpp"

#include <gtest/gtest.h>

namespace kelo_orv {
namespace {

using test_support::environment_of;

TEST(ProgramSocketDir, FollowsSocketDirThenHome) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::optional<std::string> dir;
  };
  const Case cases[] = {
      {{{"KELO_SOCKET_DIR", "/run/s"}, {"HOME", "/home/u"}}, "/run/s/kelo_orv"},
      {{{"KELO_SOCKET_DIR", "/run/s/"}}, "/run/s/kelo_orv"},
      {{{"KELO_SOCKET_DIR", "relative/dir"}}, "relative/dir/kelo_orv"},
      // Set but empty is still taken verbatim: the directory is relative.
      {{{"KELO_SOCKET_DIR", ""}, {"HOME", "/home/u"}}, "kelo_orv"},
      {{{"HOME", "/home/u"}}, "/home/u/kelo/var/sockets/kelo_orv"},
      // HOME is joined as text, so a trailing slash doubles.
      {{{"HOME", "/home/u/"}}, "/home/u//kelo/var/sockets/kelo_orv"},
      {{{"HOME", ""}}, "/kelo/var/sockets/kelo_orv"},
      {{{"HOME", "/"}}, "//kelo/var/sockets/kelo_orv"},
      {{}, std::nullopt},
      {{{"XDG_RUNTIME_DIR", "/run/user/1"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto dir = find_program_socket_dir(environment_of(c.environment));
    ASSERT_EQ(dir.has_value(), c.dir.has_value()) << ::testing::PrintToString(c.environment);
    if (dir) {
      EXPECT_EQ(dir->string(), *c.dir) << ::testing::PrintToString(c.environment);
    }
  }
}

TEST(ProgramSocketDirDeathTest, StopsTheProcessWithoutHome) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((void)program_socket_dir(environment_of({})), ::testing::ExitedWithCode(1),
              "^HOME must be set\n$");
}

}  // namespace
}  // namespace kelo_orv
