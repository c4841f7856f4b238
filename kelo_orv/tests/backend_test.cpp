/*
 * Calls remove_stale_socket and make_directories directly, without starting a backend. Both tests
 * are tables: each row prepares a new temporary directory, makes the one call and compares the
 * error text and what is then on disk. An empty error in a row means that the call must succeed.
 */
#include "backend.hpp"

#include <kelo_testing/stale_socket.hpp>
#include <kelo_testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace kelo_orv {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the file is complete when the
// function under test runs.
void make_file(const fs::path& path) {
  std::ofstream(path) << "stale";
}

// A socket file as a crashed backend would leave it: bound, then abandoned.
void make_socket(const fs::path& path) {
  ASSERT_FALSE(kelo_testing::bind_stale_socket(path));
}

// Asks about the name itself. fs::exists(path) alone would follow a link and report a dangling one
// as absent, hiding that it was left.
bool name_exists(const fs::path& path) {
  return fs::exists(fs::symlink_status(path));
}

TEST(RemoveStaleSocket, RemovesTheNameThatResolves) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas can capture nothing and get the row's directory as
    // their argument.
    void (*prepare)(const fs::path& dir);
    bool socket_name_left;
    bool target_left;
    std::string error;
  };
  // What the name leads to decides whether it is removed, but only the name goes. A dangling link
  // leads nowhere and is treated like a missing file: success, with the link still there.
  const Case cases[] = {
      {"nothing there", [](const fs::path&) {}, false, false, ""},
      {"regular file", [](const fs::path& d) { make_file(d / "rpc.sock"); }, false, false, ""},
      {"old socket", [](const fs::path& d) { make_socket(d / "rpc.sock"); }, false, false, ""},
      {"link to a file goes, its target stays",
       [](const fs::path& d) {
         make_file(d / "target");
         fs::create_symlink(d / "target", d / "rpc.sock");
       },
       false, true, ""},
      {"dangling link is left",
       [](const fs::path& d) { fs::create_symlink(d / "target", d / "rpc.sock"); }, true, false,
       ""},
      {"empty directory is an error",
       [](const fs::path& d) { fs::create_directory(d / "rpc.sock"); }, true, false,
       "Is a directory (os error 21)"},
      {"link to a directory goes, the directory stays",
       [](const fs::path& d) {
         fs::create_directory(d / "target");
         fs::create_directory_symlink(d / "target", d / "rpc.sock");
       },
       false, true, ""},
  };
  for (const Case& c : cases) {
    kelo_testing::TempDir dir;
    c.prepare(dir.path());
    const auto result = remove_stale_socket(dir.path() / "rpc.sock");
    if (c.error.empty()) {
      // The message is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(result) << c.name << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message, c.error) << c.name;
      // The system's error must stand alone, with no chain of causes behind it.
      EXPECT_TRUE(result.error().causes.empty()) << c.name;
    }
    EXPECT_EQ(name_exists(dir.path() / "rpc.sock"), c.socket_name_left) << c.name;
    EXPECT_EQ(name_exists(dir.path() / "target"), c.target_left) << c.name;
  }
}

TEST(MakeDirectories, MakesEveryMissingLevelAndReportsTheMkdirThatFailed) {
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& dir);
    const char* wanted;  // under the temporary directory
    std::string error;
  };
  // In the a/b/c row with a file at a, going on after the first failure would report "Not a
  // directory" for a/b; the expected "File exists" pins the report to a.
  const Case cases[] = {
      {"all levels missing", [](const fs::path&) {}, "a/b/c", ""},
      {"all there already", [](const fs::path& d) { fs::create_directories(d / "a/b/c"); }, "a/b/c",
       ""},
      {"doubled and trailing slashes", [](const fs::path&) {}, "a//b/c/", ""},
      {"a link to a directory on the way",
       [](const fs::path& d) {
         fs::create_directory(d / "real");
         fs::create_directory_symlink(d / "real", d / "a");
       },
       "a/b", ""},
      // mkdir says that something is there; what comes after it is never tried.
      {"a file where the directory goes", [](const fs::path& d) { make_file(d / "a"); }, "a",
       "File exists (os error 17)"},
      {"a file above it", [](const fs::path& d) { make_file(d / "a"); }, "a/b/c",
       "File exists (os error 17)"},
      {"a dangling link above it",
       [](const fs::path& d) { fs::create_symlink(d / "nowhere", d / "a"); }, "a/b",
       "File exists (os error 17)"},
  };
  for (const Case& c : cases) {
    kelo_testing::TempDir dir;
    c.prepare(dir.path());
    const auto result = make_directories(dir.path() / c.wanted);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message;
      // is_directory follows links, so in the row where a links to real, the b made inside real is
      // found through a/b.
      EXPECT_TRUE(fs::is_directory(dir.path() / c.wanted)) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message, c.error) << c.name;
      EXPECT_TRUE(result.error().causes.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace kelo_orv
