// Where a manager's state and action logs go: the state directory from the
// environment, and one directory in it per socket, never shared.
#include <kelo_proc_dev/state_directory.hpp>

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace kelo_proc_dev {
namespace {

TEST(StateDirectory, FromXdgStateHomeElseHome) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;  // empty: refused
  };
  const Case cases[] = {
      {{{"XDG_STATE_HOME", "/x/state"}, {"HOME", "/home/a"}}, "/x/state/kelo_proc_dev"},
      {{{"HOME", "/home/a"}}, "/home/a/.local/state/kelo_proc_dev"},
      // A relative XDG_STATE_HOME is not a base directory at all.
      {{{"XDG_STATE_HOME", "state"}, {"HOME", "/home/a"}}, "/home/a/.local/state/kelo_proc_dev"},
      {{{"XDG_STATE_HOME", ""}, {"HOME", "/home/a"}}, "/home/a/.local/state/kelo_proc_dev"},
      {{}, ""},
      {{{"HOME", ""}}, ""},
  };
  for (const Case& c : cases) {
    const auto found = default_state_dir([&](const char* name) -> std::optional<std::string> {
      const auto at = c.env.find(name);
      return at == c.env.end() ? std::nullopt : std::optional(at->second);
    });
    if (c.expected.empty()) {
      ASSERT_FALSE(found) << *found;
      EXPECT_EQ(found.error(),
                "no state directory: set HOME or XDG_STATE_HOME, or give one with --state-dir");
    } else {
      ASSERT_TRUE(found) << c.expected;
      EXPECT_EQ(found->string(), c.expected);
    }
  }
}

TEST(StateDirectory, OneNamePerSocketReadableAndNeverShared) {
  struct Case {
    const char* socket;
    const char* name;
  };
  const Case cases[] = {
      {"/run/user/1000/kelo_proc/rpc.sock", "run-user-1000-kelo_proc-rpc.sock"},
      {"/home/a/kelo/var/sockets/kelo_proc/rpc.sock", "home-a-kelo-var-sockets-kelo_proc-rpc.sock"},
      {"/a-b", "a\\x2db"},
      {"/a/b", "a-b"},
      {"/a b/.x", "a\\x20b-.x"},
      {"/.hidden", "\\x2ehidden"},
      {"/a/./b/../c", "a-c"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(socket_directory_name(c.socket), c.name) << c.socket;
  EXPECT_EQ(socket_directory_name("rel.sock"),
            socket_directory_name(std::filesystem::absolute("rel.sock")));

  // Paths longer than a file name may be: short enough, and still apart.
  const std::string long_path = "/" + std::string(150, 'd') + "/" + std::string(90, 'e');
  std::set<std::string> names;
  for (const auto& ending : {"1.sock", "2.sock"}) {
    const auto name = socket_directory_name(long_path + ending);
    EXPECT_LE(name.size(), 200u);
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 2u);

  const auto files = manager_files("/s", "/run/rpc.sock");
  EXPECT_EQ(files.directory, "/s/run-rpc.sock");
  EXPECT_EQ(files.state_file, "/s/run-rpc.sock/state.json");
  EXPECT_EQ(files.log_dir, "/s/run-rpc.sock/logs");
}

}  // namespace
}  // namespace kelo_proc_dev
