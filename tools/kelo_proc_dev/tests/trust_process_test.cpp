// What the manager refuses to trust, as a hostile second user or a careless
// script would set it up: directories of the wrong owner or mode, links,
// FIFOs, devices and oversized files where its own files go. Each refusal
// ends the start with status 1 and one message naming the place and why (a
// state file refused is one the manager cannot use: it stays up and tells
// every client), and nothing in the refused place is read, run or written.
#include "manager_support.hpp"
#include <kelo_proc_dev/state_directory.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <vector>

namespace kelo_proc_dev::test_support {
namespace {

namespace fs = std::filesystem;

// A second user for the suite's lifetime, made with useradd and removed
// with userdel; nothing when the test does not run as root.
class SecondUser {
 public:
  // uid_ is set only after useradd has exited with 0 and the account was found, so a set uid_ also
  // tells the destructor that there is an account to remove. A failed step leaves its reason for
  // the cases that skip.
  SecondUser() {
    if (::geteuid() != 0) {
      skip_reason_ = "needs root, to create a second user";
      return;
    }
    // Declared before the child, so it is destroyed after it; the child's output file lies in this
    // directory.
    TempDir scratch;
    ChildWithOutputFile made({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell",
                              "/usr/sbin/nologin", name_},
                             {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}, scratch.path() / "out");
    if (made.wait() != 0) {
      skip_reason_ = "useradd failed: " + made.output();
      return;
    }
    // getpwnam returns storage that a later call may overwrite, so the uid is copied out at once.
    if (const passwd* entry = ::getpwnam(name_.c_str()))
      uid_ = entry->pw_uid;
  }
  // Runs when the suite is torn down. Without a uid no account is known to exist, so userdel is
  // not called.
  ~SecondUser() {
    if (!uid_)
      return;
    TempDir scratch;
    ChildWithOutputFile removed({"/usr/sbin/userdel", name_},
                                {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}},
                                scratch.path() / "out");
    (void)removed.wait();
  }
  // A copy would run userdel a second time for the same account.
  SecondUser(const SecondUser&) = delete;
  SecondUser& operator=(const SecondUser&) = delete;

  [[nodiscard]] std::optional<uid_t> uid() const { return uid_; }
  [[nodiscard]] const std::string& skip_reason() const { return skip_reason_; }

 private:
  // The pid keeps two test processes running at once from claiming the same account: pid 4242
  // gives kelotest4242. As a default member initializer it is ready before the constructor body
  // passes it to useradd.
  std::string name_ = fmt::format("kelotest{}", ::getpid());
  std::optional<uid_t> uid_;
  std::string skip_reason_;
};

// What every case is given: its own root, the socket's directory inside it
// (not made yet), and the second user's uid (0 when the case needs none).
struct Place {
  fs::path root;
  fs::path socket_dir() const { return root / "run" / "kelo_proc"; }
  fs::path socket() const { return socket_dir() / "rpc.sock"; }
  // The state directory's root (XDG_STATE_HOME), the snapshot in it, and
  // the place beside the socket where an earlier version kept it.
  fs::path state_home() const { return socket_dir().parent_path() / "state"; }
  fs::path state() const { return files().state_file; }
  fs::path log_dir() const { return files().log_dir; }
  ManagerFiles files() const { return manager_files(state_home() / "kelo_proc_dev", socket()); }
  fs::path old_state() const { return socket().string() + ".state.json"; }
  fs::path lock() const { return socket().string() + ".lock"; }
  fs::path log_file() const { return root / "logs" / "manager.log"; }
  // A file of the user's own that a planted link points to.
  fs::path victim() const { return root / "victim"; }
  // Where a script run by mistake would leave its mark.
  fs::path ran() const { return root / "ran"; }
  uid_t other = 0;
};

// The mode is set with chmod because the umask cuts what directory creation asks for: under umask
// 022, 0777 would come out as 0755. Only the last directory gets the mode and owner; missing
// parents keep the defaults. The owner's number serves as the group too. A failed ASSERT returns
// from this function alone, so the caller has to check for it.
void make_directory(const fs::path& path, mode_t mode, uid_t owner = 0) {
  fs::create_directories(path);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
}

// The victim's file, and a link to it at `link` (owned by `owner` when
// not 0): what an attacker plants where the manager writes.
void plant_link_to_victim(const Place& place, const fs::path& link, uid_t owner = 0) {
  std::ofstream(place.victim()) << "victim's own";
  fs::create_symlink(place.victim(), link);
  if (owner != 0) {
    ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0) << link;
  }
}

// A state file that starts a script which leaves its mark: what a hostile
// user puts in a socket directory they made first.
void plant_state(const Place& place) {
  const auto script = write_script(place.root / "evil.sh", "touch " + place.ran().string());
  std::ofstream(place.old_state())
      << fmt::format(R"({{"version":1,"actions":[{{"spec":{{"name":"evil","script":"{}"}}}}],)"
                     R"("services":[{{"config":{{"context_name":"core","service":{{"name":"svc",)"
                     R"("actions":["evil"]}}}},"wanted":"started"}}]}})"
                     "\n",
                     script.string());
}

std::map<std::string, std::string> manager_env(const Place& place) {
  return {{"PATH", "/usr/bin:/bin"},
          {"NO_COLOR", "1"},
          {"XDG_STATE_HOME", place.state_home().string()}};
}

// What lies at the path, without opening it (a FIFO would block the test,
// a link to /dev/zero never end): its kind, mode, owner and size, and a
// regular file's text.
std::string entry_at(const fs::path& path) {
  struct stat info {};
  // A missing file gives a text as well, so "nothing" before and after compares equal and a file
  // created in between shows up as a difference.
  if (::lstat(path.c_str(), &info) != 0)
    return "nothing";
  // st_mode holds the file type along with the permissions, so a regular file of mode 0600 reads
  // 100600 and a FIFO 10600. Replacing one kind with another therefore changes the text.
  auto text = fmt::format("mode {:o} owner {} size {}", info.st_mode, info.st_uid, info.st_size);
  // Small files are compared by content. The oversized state file, just above 64 MiB, is compared
  // by mode, owner and size alone.
  if (S_ISREG(info.st_mode) && info.st_size < 4096)
    text += ": " + read_file(path);
  return text;
}

struct Shape {
  std::string_view title;
  bool needs_second_user;
  std::function<void(const Place&)> make;
  std::function<std::string(const Place&)> message;
  // Started with --log-file place.log_file().
  bool with_log_file = false;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Shape;
// otherwise a failing case would be printed as raw bytes.
void PrintTo(const Shape& shape, std::ostream* out) {
  *out << shape.title;
}

// A table of cases, with the second user made once for all its rows.
template <class Row>
class WithSecondUser : public ::testing::TestWithParam<Row> {
 public:
  // Once for the whole suite, so all cases share one account instead of creating one each.
  static void SetUpTestSuite() { user = std::make_unique<SecondUser>(); }
  static void TearDownTestSuite() { user.reset(); }

 protected:
  static inline std::unique_ptr<SecondUser> user;
};

// Each test's name in the output: its row's title.
constexpr auto by_title = [](const auto& param_info) {
  return std::string(param_info.param.title);
};

// A row's place, made as the row says (skipped when it needs the second
// user and there is none).
class Refused : public WithSecondUser<Shape> {
 protected:
  void SetUp() override {
    if (GetParam().needs_second_user && !user->uid())
      GTEST_SKIP() << user->skip_reason();
    ASSERT_NO_FATAL_FAILURE(GetParam().make(place));
  }

  TempDir dir;
  const Place place{dir.path(), user->uid().value_or(0)};
};

// The start ends at once with status 1 and the message, and the refused
// place is left exactly as it was.
TEST_P(Refused, TheStartEndsWithOneMessageAndTouchesNothing) {
  const Shape& shape = GetParam();
  const auto before = entry_at(place.old_state());
  const auto lock_before = entry_at(place.lock());

  std::vector<std::string> arguments{manager_binary(), "--socket", place.socket().string()};
  if (shape.with_log_file) {
    arguments.emplace_back("--log-file");
    arguments.push_back(place.log_file().string());
  }
  ChildWithOutputFile manager(arguments, manager_env(place), place.root / "out");
  EXPECT_EQ(manager.wait(10s), 1) << manager.output();
  const auto output = manager.output();
  const auto expected = shape.message(place);
  EXPECT_NE(output.find(expected), std::string::npos) << expected << "\n" << output;
  EXPECT_EQ(output.find("listening"), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(place.ran())) << "the planted script ran";
  std::error_code ignored;
  EXPECT_FALSE(fs::exists(fs::symlink_status(place.socket(), ignored)));
  EXPECT_EQ(entry_at(place.old_state()), before);
  EXPECT_EQ(entry_at(place.lock()), lock_before);
  if (fs::exists(place.victim())) {
    EXPECT_EQ(read_file(place.victim()), "victim's own");
  }
}

std::string log_file_refusal(const Place& p, std::string_view reason) {
  return fmt::format("kelo_proc_dev: cannot use the log file {}: {}", p.log_file().string(),
                     reason);
}

// The mode is passed as the text expected in the message, with its leading zero.
std::string owner_message(const Place& p, std::string_view mode) {
  return fmt::format(
      "refusing the socket directory {}: it belongs to uid {}, not to uid 0 that runs "
      "kelo_proc_dev, and has mode {}",
      p.socket_dir().string(), p.other, mode);
}

const Shape refused_shapes[] = {
    {"AnotherUsersWorldWritableSocketDirectoryWithAPlantedStateFile", true,
     [](const Place& p) {
       make_directory(p.socket_dir(), 0777, p.other);
       plant_state(p);
       ASSERT_EQ(::chown(p.old_state().c_str(), p.other, p.other), 0);
     },
     [](const Place& p) { return owner_message(p, "0777"); }},
    {"AnotherUsersPrivateSocketDirectory", true,
     [](const Place& p) {
       // The planted file stays with uid 0 and the mode is private, which leaves the directory's
       // owner as the only thing wrong.
       make_directory(p.socket_dir(), 0700, p.other);
       plant_state(p);
     },
     [](const Place& p) { return owner_message(p, "0700"); }},
    {"OwnSocketDirectoryThatOthersMayWriteTo", false,
     [](const Place& p) {
       make_directory(p.socket_dir(), 0777);
       plant_state(p);
     },
     [](const Place& p) {
       // Root's directories are the system's: never advice to change one.
       return fmt::format(
           "refusing the socket directory {}: its mode 0777 lets group or others write to it; "
           "nothing in it is read, run or written. kelo_proc_dev keeps its files only in a "
           "directory of your own: choose one with --socket or KELO_SOCKET_DIR, for example "
           "--socket ~/kelo/var/sockets/kelo_proc/rpc.sock",
           p.socket_dir().string());
     }},
    {"OwnSocketDirectoryThatTheGroupMayWriteTo", false,
     [](const Place& p) {
       // Others have no access at all, so this case rests on the group's write bit alone.
       make_directory(p.socket_dir(), 0770);
       plant_state(p);
     },
     [](const Place&) { return std::string("its mode 0770 lets group or others write"); }},
    {"SymbolicLinkInPlaceOfTheSocketDirectory", false,
     [](const Place& p) {
       // The target is private and owned by uid 0, so it would pass by itself; only the link is at
       // fault.
       make_directory(p.root / "elsewhere", 0700);
       make_directory(p.socket_dir().parent_path(), 0700);
       fs::create_directory_symlink(p.root / "elsewhere", p.socket_dir());
     },
     [](const Place& p) {
       return fmt::format(
           "refusing the socket directory {}: it is a symbolic link, which kelo_proc_dev never "
           "follows there",
           p.socket_dir().string());
     }},
    {"AParentTheManagerWouldCreateMadeByAnotherUser", true,
     [](const Place& p) { make_directory(p.socket_dir().parent_path(), 0755, p.other); },
     [](const Place& p) {
       // Mode 0755 lets nobody but the owner write, so the owner alone is the reason. The socket
       // directory is not made, and the message names the parent.
       return fmt::format(
           "refusing the socket directory below {}: that parent belongs to uid {} and has mode "
           "0755, so another user could replace what lies below it",
           p.socket_dir().parent_path().string(), p.other);
     }},
    {"AParentThatOthersMayWriteTo", false,
     [](const Place& p) { make_directory(p.socket_dir().parent_path(), 0777); },
     [](const Place& p) {
       return fmt::format("below {}: that parent belongs to uid 0 and has mode 0777",
                          p.socket_dir().parent_path().string());
     }},
    {"ARegularFileInPlaceOfTheSocketDirectory", false,
     [](const Place& p) {
       make_directory(p.socket_dir().parent_path(), 0700);
       std::ofstream(p.socket_dir()) << "x";
     },
     [](const Place& p) {
       return fmt::format("{} is a regular file, not a directory", p.socket_dir().string());
     }},
    {"AnotherUsersStateDirectory", true,
     [](const Place& p) {
       make_directory(p.socket_dir(), 0700);
       make_directory(p.state().parent_path(), 0700, p.other);
     },
     [](const Place& p) {
       return fmt::format("refusing the state directory {}: it belongs to uid {}",
                          p.state().parent_path().string(), p.other);
     }},
    {"LockFileIsALink", false,
     [](const Place& p) {
       make_directory(p.socket_dir(), 0700);
       plant_link_to_victim(p, p.lock());
     },
     [](const Place& p) {
       return fmt::format(
           "cannot use the lock file {}: it is a symbolic link, which kelo_proc_dev never follows",
           p.lock().string());
     }},
    {"LockFileIsAFifo", false,
     [](const Place& p) {
       make_directory(p.socket_dir(), 0700);
       ASSERT_EQ(::mkfifo(p.lock().c_str(), 0600), 0);
     },
     [](const Place& p) {
       return fmt::format("cannot use the lock file {}: it is a FIFO, not a regular file",
                          p.lock().string());
     }},
    {"LogFileIsAnotherUsersLinkToTheVictimsFile", true,
     [](const Place& p) {
       make_directory(p.log_file().parent_path(), 0700);
       plant_link_to_victim(p, p.log_file(), p.other);
     },
     [](const Place& p) {
       return log_file_refusal(p, "it is a symbolic link, which kelo_proc_dev never follows");
     },
     true},
    {"LogFileIsAFifo", false,
     [](const Place& p) {
       make_directory(p.log_file().parent_path(), 0700);
       ASSERT_EQ(::mkfifo(p.log_file().c_str(), 0600), 0);
     },
     [](const Place& p) { return log_file_refusal(p, "it is a FIFO, not a regular file"); }, true},
    {"LogFileOfAnotherUserThatAnyoneMayRead", true,
     [](const Place& p) {
       make_directory(p.log_file().parent_path(), 0700);
       std::ofstream(p.log_file()) << "the attacker reads this\n";
       ASSERT_EQ(::chmod(p.log_file().c_str(), 0666), 0);
       ASSERT_EQ(::chown(p.log_file().c_str(), p.other, p.other), 0);
     },
     [](const Place& p) {
       return log_file_refusal(
           p, fmt::format("it belongs to uid {}, not to uid 0 that runs kelo_proc_dev", p.other));
     },
     true},
    {"LogFileInADirectoryAnyoneMayWriteTo", true,
     [](const Place& p) {
       make_directory(p.log_file().parent_path(), 01777);
       plant_link_to_victim(p, p.log_file(), p.other);
     },
     [](const Place& p) {
       return fmt::format(
           "kelo_proc_dev: refusing the log file's directory {}: its mode 1777 lets group or "
           "others write to it; nothing in it is read, run or written. kelo_proc_dev keeps its "
           "files only in a directory of your own: choose one with --log-file, for example "
           "--log-file ~/kelo/var/log/kelo_proc_dev.log",
           p.log_file().parent_path().string());
     },
     true},
};

INSTANTIATE_TEST_SUITE_P(Shapes, Refused, ::testing::ValuesIn(refused_shapes), by_title);

// A state file the manager cannot trust is one it cannot use: it stays up,
// runs nothing, refuses every request with the reason, and leaves the file
// as it is, at its own place or at the one an earlier version used.
const Shape refused_state_shapes[] = {
    {"StateFileIsAFifo", false,
     [](const Place& p) {
       make_directory(p.state().parent_path(), 0700);
       ASSERT_EQ(::mkfifo(p.state().c_str(), 0600), 0);
     },
     [](const Place& p) {
       return fmt::format("cannot use the state file {}: it is a FIFO, not a regular file",
                          p.state().string());
     }},
    {"StateFileIsALinkToDevZero", false,
     [](const Place& p) {
       make_directory(p.state().parent_path(), 0700);
       fs::create_symlink("/dev/zero", p.state());
     },
     [](const Place& p) {
       return fmt::format(
           "cannot use the state file {}: it is a symbolic link, which kelo_proc_dev never follows",
           p.state().string());
     }},
    {"StateFileIsADevice", false,
     [](const Place& p) {
       make_directory(p.state().parent_path(), 0700);
       ASSERT_EQ(::mknod(p.state().c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
     },
     [](const Place& p) {
       return fmt::format("cannot use the state file {}: it is a character device",
                          p.state().string());
     }},
    {"StateFileLargerThanTheMaximum", false,
     [](const Place& p) {
       make_directory(p.state().parent_path(), 0700);
       std::ofstream(p.state()) << "{";
       fs::resize_file(p.state(), (std::uintmax_t{64} << 20) + 1);
     },
     [](const Place& p) {
       return fmt::format(
           "cannot use the state file {}: it holds 67108865 bytes, more than the 67108864 allowed",
           p.state().string());
     }},
    {"StateFileOfAnotherUser", true,
     [](const Place& p) {
       make_directory(p.state().parent_path(), 0700);
       std::ofstream(p.state()) << "{}";
       ASSERT_EQ(::chown(p.state().c_str(), p.other, p.other), 0);
     },
     [](const Place& p) {
       return fmt::format(
           "cannot use the state file {}: it belongs to uid {}, not to uid 0 that runs "
           "kelo_proc_dev",
           p.state().string(), p.other);
     }},
    {"OldStateFileIsAFifo", false,
     [](const Place& p) {
       make_directory(p.socket_dir(), 0700);
       ASSERT_EQ(::mkfifo(p.old_state().c_str(), 0600), 0);
     },
     [](const Place& p) {
       return fmt::format(
           "cannot move the state file {} to {}: it is a FIFO, not a regular file; it is left as "
           "it is",
           p.old_state().string(), p.state().string());
     }},
};

class RefusedStateFile : public Refused {};

TEST_P(RefusedStateFile, EveryRequestIsRefusedWithTheReasonAndNothingIsTouched) {
  const Shape& shape = GetParam();
  const auto before = entry_at(place.state());
  const auto old_before = entry_at(place.old_state());

  ChildWithOutputFile manager({manager_binary(), "--socket", place.socket().string()},
                              manager_env(place), place.root / "out");
  ASSERT_TRUE(wait_until([&] { return answers(place.socket()); })) << manager.output();
  const auto reply = rpc(place.socket(), "action.set", R"({"spec":{"name":"a","script":"/x"}})");
  ASSERT_TRUE(reply.as_object().contains("error")) << manager.output();
  EXPECT_EQ(reply.at("error").at("code"), -32005);
  const std::string message(reply.at("error").at("message").as_string());
  EXPECT_NE(message.find(shape.message(place)), std::string::npos) << shape.message(place) << "\n"
                                                                   << message;
  manager.signal(SIGTERM);
  EXPECT_EQ(manager.wait(10s), 0) << manager.output();
  EXPECT_FALSE(fs::exists(place.ran())) << "a planted script ran";
  EXPECT_EQ(entry_at(place.state()), before);
  EXPECT_EQ(entry_at(place.old_state()), old_before);
}

INSTANTIATE_TEST_SUITE_P(Shapes, RefusedStateFile, ::testing::ValuesIn(refused_state_shapes),
                         by_title);

// A parent that anyone may write to but that is sticky (as /tmp is) is
// fine: others cannot rename or remove what is ours in it.
TEST(Trusted, AStickyParentIsAcceptedAndTheDirectoryMadeIsPrivate) {
  TempDir dir;
  const Place place{dir.path()};
  // The same write bits as the refused 0777 parent, plus the sticky bit. The socket directory is
  // left for the manager to create.
  make_directory(place.socket_dir().parent_path(), 01777);
  RunningManager manager(place.socket_dir().parent_path());
  ASSERT_TRUE(manager.ready()) << manager.process().output();
  struct stat info {};
  ASSERT_EQ(::stat(place.socket_dir().c_str(), &info), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must be
  // exactly 0700.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// Links planted where a running manager writes are never followed: the
// file they point to stays as it was.
TEST(Trusted, LinksAtTheLogFileAndTheStateTemporaryAreNotFollowed) {
  TempDir dir;
  const Place place{dir.path()};
  make_directory(place.socket_dir(), 0700);
  make_directory(place.log_dir(), 0700);
  make_directory(place.state().parent_path(), 0700);
  plant_link_to_victim(place, place.log_dir() / "linked.log");
  fs::create_symlink(place.victim(), place.state().string() + ".tmp");

  RunningManager manager(place.socket_dir().parent_path());
  ASSERT_TRUE(manager.ready()) << manager.process().output();
  const auto script = write_script(place.root / "talk.sh", "echo spoken\nexec sleep 60");
  ASSERT_TRUE(rpc(manager.socket(), "action.set",
                  fmt::format(R"({{"spec":{{"name":"linked","script":"{}"}}}})", script.string()))
                  .as_object()
                  .contains("result"));
  (void)rpc(manager.socket(), "service.set",
            R"({"config":{"context_name":"core","service":{"name":"svc","actions":["linked"]}}})");
  (void)rpc(manager.socket(), "service.restart", R"({"name":"svc"})");
  EXPECT_TRUE(service_reaches(manager.socket(), "svc", "failed"));
  const auto expected = fmt::format(
      "cannot use the log file {}: it is a symbolic link, which kelo_proc_dev never follows",
      (place.log_dir() / "linked.log").string());
  EXPECT_NE(manager.process().output().find(expected), std::string::npos)
      << manager.process().output();
  EXPECT_EQ(read_file(place.victim()), "victim's own");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(place.state())));
}

// A directory that is shared, or another's, is never the user's to remove
// or to change: the refusal points to a place of the user's own instead.
// Only a directory of the user's own (not root) gets the advice to change
// its mode.
struct SharedPlace {
  std::string_view title;
  bool as_second_user;
  // Where the socket goes, its directory made as needed.
  std::function<fs::path(const Place&)> make;
  std::function<std::string(const Place&)> message;
};

void PrintTo(const SharedPlace& shared, std::ostream* out) {
  *out << shared.title;
}

constexpr std::string_view own_place_advice =
    "kelo_proc_dev keeps its files only in a directory of your own: choose one with --socket or "
    "KELO_SOCKET_DIR, for example --socket ~/kelo/var/sockets/kelo_proc/rpc.sock";

const SharedPlace shared_places[] = {
    {"TmpForAnOrdinaryUser", true, [](const Place&) { return fs::path("/tmp/kelo.sock"); },
     [](const Place& p) {
       return fmt::format(
           "refusing the socket directory /tmp: it belongs to uid 0, not to uid {} that runs "
           "kelo_proc_dev, and has mode 1777, so another user may have put files in it; nothing "
           "in it is read, run or written. {}",
           p.other, own_place_advice);
     }},
    {"TmpForRoot", false, [](const Place&) { return fs::path("/tmp/kelo.sock"); },
     [](const Place&) {
       return fmt::format(
           "refusing the socket directory /tmp: its mode 1777 lets group or others write to it; "
           "nothing in it is read, run or written. {}",
           own_place_advice);
     }},
    {"RootsHomesForAnOrdinaryUser", true,
     [](const Place& p) {
       make_directory(p.root / "home", 0755);
       return p.root / "home" / "kelo.sock";
     },
     [](const Place& p) {
       return fmt::format(
           "refusing the socket directory {}: it belongs to uid 0, not to uid {} that runs "
           "kelo_proc_dev, and has mode 0755; nothing in it is read, run or written. {}",
           (p.root / "home").string(), p.other, own_place_advice);
     }},
    {"AParentOfAnotherUserForRoot", false,
     [](const Place& p) {
       make_directory(p.root / "theirs", 0755, p.other);
       return p.root / "theirs" / "kelo" / "rpc.sock";
     },
     [](const Place& p) {
       return fmt::format(
           "refusing the socket directory below {}: that parent belongs to uid {} and has mode "
           "0755, so another user could replace what lies below it; nothing there is read, run or "
           "written. {}",
           (p.root / "theirs").string(), p.other, own_place_advice);
     }},
    {"ItsOwnDirectoryThatOthersMayWriteTo", true,
     [](const Place& p) {
       make_directory(p.root / "mine", 0777, p.other);
       return p.root / "mine" / "kelo.sock";
     },
     [](const Place& p) {
       const auto mine = (p.root / "mine").string();
       return fmt::format(
           "refusing the socket directory {0}: its owner is uid {1} but its mode 0777 lets group "
           "or others write to it; nothing in it is read, run or written. Check what it holds "
           "and run chmod go-w {0}, or choose another place with --socket or KELO_SOCKET_DIR",
           mine, p.other);
     }},
};

using SharedDirectory = WithSecondUser<SharedPlace>;

TEST_P(SharedDirectory, TheAdvicePointsToAPlaceOfTheUsersOwn) {
  const SharedPlace& shared = GetParam();
  if (!user->uid())
    GTEST_SKIP() << user->skip_reason();
  TempDir dir;
  // The second user walks through it to the places made inside.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const Place place{dir.path(), *user->uid()};
  const auto socket = shared.make(place);
  std::vector<std::string> argv{manager_binary(), "--socket", socket.string()};
  if (shared.as_second_user) {
    const auto id = std::to_string(place.other);
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
  }
  ChildWithOutputFile manager(argv, manager_env(place), place.root / "out");
  const auto status = manager.wait(10s);
  const auto output = manager.output();
  if (output.find("setpriv: ") != std::string::npos)
    GTEST_SKIP() << "the second user cannot run the manager here: " << output;
  EXPECT_EQ(status, 1) << output;
  const auto expected = shared.message(place);
  EXPECT_NE(output.find(expected), std::string::npos) << expected << "\n" << output;
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

INSTANTIATE_TEST_SUITE_P(Places, SharedDirectory, ::testing::ValuesIn(shared_places), by_title);

}  // namespace
}  // namespace kelo_proc_dev::test_support
