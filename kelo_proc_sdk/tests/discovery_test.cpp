/*
 * Checks how socket locations are derived from environment variables, using tables of made-up
 * environments and, in one test, the real process environment. default_socket_path ends in a fixed
 * fallback, so it gives a path even for an empty environment, while program_socket_dir has no
 * fallback and gives nullopt when neither of its variables is set.
 */
#include <kelo_proc_sdk/discovery.hpp>
#include <kelo_testing/environment.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace kelo_proc_sdk {
namespace {

using kelo_testing::environment_of;

// The order of precedence is KELO_PROC_SOCKET, KELO_SOCKET_DIR, HOME, then /tmp. The join adds a
// slash only after a non-empty base that lacks one: "/srv/sock/" and "/srv/sock" give the same
// path, and an empty base gives a relative one.
TEST(DefaultSocketPath, FollowsTheOverridesAndTheJoinRule) {
  struct Case {
    std::map<std::string, std::string> environment;
    const char* path;
  };
  const Case cases[] = {
      {{{"KELO_PROC_SOCKET", "/run/pm.sock"}, {"KELO_SOCKET_DIR", "/x"}, {"HOME", "/h"}},
       "/run/pm.sock"},
      // Verbatim: not joined, checked or normalised; empty is a value too.
      {{{"KELO_PROC_SOCKET", "rel//odd/"}}, "rel//odd/"},
      {{{"KELO_PROC_SOCKET", ""}, {"KELO_SOCKET_DIR", "/x"}}, ""},
      {{{"KELO_SOCKET_DIR", "/srv/sock/"}, {"HOME", "/home/ann"}}, "/srv/sock/kelo_proc/rpc.sock"},
      {{{"KELO_SOCKET_DIR", "/srv/sock"}}, "/srv/sock/kelo_proc/rpc.sock"},
      {{{"KELO_SOCKET_DIR", "/"}}, "/kelo_proc/rpc.sock"},
      {{{"KELO_SOCKET_DIR", ""}, {"HOME", "/home/ann"}}, "kelo_proc/rpc.sock"},
      {{{"HOME", "/home/ann"}}, "/home/ann/kelo/var/sockets/kelo_proc/rpc.sock"},
      {{{"HOME", "/home/ann/"}}, "/home/ann/kelo/var/sockets/kelo_proc/rpc.sock"},
      {{{"HOME", ""}}, "kelo/var/sockets/kelo_proc/rpc.sock"},
      {{}, "/tmp/kelo/var/sockets/kelo_proc/rpc.sock"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_socket_path(environment_of(c.environment)), c.path);
  }
}

TEST(DefaultSocketPath, CountsANonUtf8ProcessVariableAsUnset) {
  // The one test that goes through the real process environment; each test
  // runs in a process of its own.
  ASSERT_EQ(::setenv("KELO_PROC_SOCKET", "/run/\xff.sock", 1), 0);
  // A usable second choice: /x in the result shows that the bad value was passed over and the
  // lookup went on.
  ASSERT_EQ(::setenv("KELO_SOCKET_DIR", "/x", 1), 0);
  EXPECT_EQ(default_socket_path(process_environment), "/x/kelo_proc/rpc.sock");
  ::unsetenv("KELO_PROC_SOCKET");
  ::unsetenv("KELO_SOCKET_DIR");
}

// KELO_SOCKET_DIR is joined with regard to slashes, but HOME is prefixed as plain text: an empty
// HOME gives an absolute /kelo path here, where default_socket_path gives a relative one.
TEST(ProgramSocketDir, FollowsSocketDirThenHomeWithoutFallback) {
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
    EXPECT_EQ(program_socket_dir(environment_of(c.environment), "kelo_orv"), c.dir)
        << ::testing::PrintToString(c.environment);
  }
}

}  // namespace
}  // namespace kelo_proc_sdk
