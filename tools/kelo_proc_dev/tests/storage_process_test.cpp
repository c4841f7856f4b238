// The built kelo_proc_dev when its socket directory and its state directory
// cannot be written: full (one 1 MiB tmpfs for both, filled), then the
// socket's directory also immutable (no file removed from it). A
// stop is never refused, kelo_orv --stop succeeds, a change of definitions
// is refused, and what could not be stored or removed is said. The tmpfs
// lives in a mount namespace of the test's own, so nothing outside it sees
// it; without root the tests are skipped. (A read-only bind mount made
// after the start would not reach the manager, which works through the
// directory it opened, and a read-only remount is refused while it holds
// files open for writing.)
#include "manager_support.hpp"

#include <boost/json/serialize.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

namespace kelo_proc_dev::test_support {
namespace {

namespace json = boost::json;

constexpr std::string_view mark_name = "KELO_PROC_DEV_TEST_MARK";

// Fills the file system of `directory` until a write of one byte fails.
void fill(const std::filesystem::path& directory) {
  const int fd = ::open((directory / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string block(4096, 'x');
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    while (::write(fd, block.data(), size) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
  }
  ::close(fd);
}

// Makes the directory immutable: no entry can be made or removed in it,
// by root either (a read-only directory as far as removing files goes).
void make_immutable(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  int flags = 0;
  ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << std::strerror(errno);
  flags |= FS_IMMUTABLE_FL;
  ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << std::strerror(errno);
  ::close(fd);
}

constexpr std::string_view no_space = "No space left on device (os error 28)";

// The manager on a socket directory that is a 1 MiB tmpfs of its own, with
// the service "kelo_orv" running one sleeping action.
class StorageProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root: mounts a tmpfs in a mount namespace of its own";
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace of its own: " << std::strerror(errno);
    }
    std::filesystem::create_directories(socket_dir);
    ASSERT_EQ(::mount("tmpfs", socket_dir.c_str(), "tmpfs", 0, "size=1m,mode=0700"), 0)
        << std::strerror(errno);
    mounted = true;
    start_manager();
    ASSERT_NO_FATAL_FAILURE(register_product());
  }
  void TearDown() override {
    manager.reset();
    for (const pid_t pid : processes_with_env(mark_name, dir.path().string()))
      ::kill(pid, SIGKILL);
    // The bind mount, if any, then the tmpfs.
    while (mounted && ::umount2(socket_dir.c_str(), MNT_DETACH) == 0) {
    }
  }

  void start_manager() {
    // The state directory on the same tmpfs, so that filling one fills both.
    manager = std::make_unique<RunningManager>(
        dir.path(), std::vector<std::string>{"--state-dir", (socket_dir / "state").string()});
    ASSERT_TRUE(manager->ready()) << manager->process().output();
  }
  json::value call(std::string_view method, std::string_view params) {
    return rpc(manager->socket(), method, params);
  }
  std::string state() { return service_state(manager->socket(), "kelo_orv"); }
  void register_product() {
    const auto script = write_script(dir.path() / "sleeper.sh", "exec sleep 60");
    for (const auto& [method, params] : {
             std::pair{"action.set", fmt::format(R"({{"spec":{{"name":"sleeper","script":"{}",)"
                                                 R"("env":{{"{}":"{}"}}}}}})",
                                                 script.string(), mark_name, dir.path().string())},
             std::pair{"service.set",
                       std::string(R"({"config":{"context_name":"core","service":)"
                                   R"({"name":"kelo_orv","actions":["sleeper"]}}})")},
             std::pair{"service.restart", std::string(R"({"name":"kelo_orv"})")},
         }) {
      const auto reply = call(method, params);
      ASSERT_TRUE(reply.as_object().contains("result")) << method << ": " << json::serialize(reply);
    }
    ASSERT_TRUE(wait_until([&] { return state() == "running"; })) << state();
  }
  // kelo_orv --stop against the manager: its exit status and output.
  std::pair<std::optional<int>, std::string> kelo_orv_stop() {
    ChildWithOutputFile command({program_binary("kelo_orv", KELO_ORV_BINARY), "--stop"},
                                {{"KELO_PROC_SOCKET", manager->socket().string()},
                                 {"HOME", dir.path().string()},
                                 {"PATH", "/usr/bin:/bin"},
                                 {"NO_COLOR", "1"}},
                                dir.path() / "kelo_orv.out");
    auto status = command.wait(30s);
    return {status, command.output()};
  }
  // Fills the socket directory's tmpfs. The journal's last page may still
  // take a line or two: small changes until one is refused leave no room
  // for the stop's.
  void fill_up() {
    ASSERT_NO_FATAL_FAILURE(fill(socket_dir));
    json::value refused;
    for (int i = 0; i < 200 && !refused.is_object(); ++i) {
      const auto reply =
          call("action.set", fmt::format(R"({{"spec":{{"name":"{}","script":"/bin/true"}}}})", i));
      if (reply.as_object().contains("error"))
        refused = reply;
    }
    ASSERT_TRUE(refused.is_object()) << "no change was refused";
    EXPECT_EQ(refused.at("error").at("code"), -32003);
  }
  // A change of definitions, refused while the directory cannot be written.
  json::value set_action() {
    return call("action.set", R"({"spec":{"name":"other","script":"/bin/true"}})");
  }

  TempDir dir;
  std::filesystem::path socket_dir = dir.path() / "kelo_proc";
  bool mounted = false;
  std::unique_ptr<RunningManager> manager;
};

// A stop on a full disk: it stops, kelo_orv --stop succeeds, a change of
// definitions is refused, and the stop is stored once there is room.
TEST_F(StorageProcess, AStopIsNeverRefusedAndIsStoredWithTheNextWriteThatSucceeds) {
  ASSERT_NO_FATAL_FAILURE(fill_up());

  const auto [status, output] = kelo_orv_stop();
  EXPECT_EQ(status, 0) << output << manager->process().output();
  EXPECT_EQ(output, "kelo_orv stopped\nkelo_orv stopped successfully\n");
  EXPECT_EQ(state(), "exited");
  EXPECT_TRUE(processes_with_env(mark_name, dir.path().string()).empty());
  EXPECT_NE(manager->process().output().find(
                "service kelo_orv is stopped though its wanted state could not be stored; it is "
                "stored with the next write that succeeds"),
            std::string::npos)
      << manager->process().output();

  const auto refused = set_action();
  ASSERT_TRUE(refused.as_object().contains("error")) << json::serialize(refused);
  EXPECT_EQ(refused.at("error").at("code"), -32003);
  EXPECT_NE(std::string(refused.at("error").at("message").as_string()).find(no_space),
            std::string::npos)
      << json::serialize(refused);

  std::filesystem::remove(socket_dir / "filler");
  EXPECT_TRUE(set_action().as_object().contains("result"));
  // The next manager finds the service wanted stopped, and leaves it so.
  manager->process().signal(SIGTERM);
  EXPECT_EQ(manager->process().wait(), 0) << manager->process().output();
  start_manager();
  EXPECT_EQ(state(), "exited") << manager->process().output();
  EXPECT_TRUE(processes_with_env(mark_name, dir.path().string()).empty());
}

// SIGTERM where the socket and lock file cannot be removed: they stay, and
// both the exit status and the last line say so, as does the line on the
// stop that was never stored.
TEST_F(StorageProcess, ShutdownSaysWhatItCouldNotStoreOrRemove) {
  ASSERT_NO_FATAL_FAILURE(fill_up());
  const auto stopped = call("service.stop", R"({"name":"kelo_orv"})");
  EXPECT_TRUE(stopped.as_object().contains("result")) << json::serialize(stopped);
  ASSERT_NO_FATAL_FAILURE(make_immutable(socket_dir));

  manager->process().signal(SIGTERM);
  EXPECT_EQ(manager->process().wait(), 1);
  const auto output = manager->process().output();
  EXPECT_NE(output.find("service kelo_orv was stopped but that could never be stored: the next "
                        "start of the manager starts it again"),
            std::string::npos)
      << output;
  const auto socket = manager->socket().string();
  const auto last_line = output.substr(output.rfind('\n', output.size() - 2) + 1);
  EXPECT_NE(last_line.find(fmt::format(
                "kelo_proc_dev ended, leaving behind what it could not remove: cannot remove the "
                "socket {0}: {1}; cannot remove the lock file {0}.lock: {1}\n",
                socket, "Operation not permitted (os error 1)")),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("kelo_proc_dev stopped"), std::string::npos) << output;
}

}  // namespace
}  // namespace kelo_proc_dev::test_support
