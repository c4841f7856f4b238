// The notifier's side of the readiness protocol, against a datagram socket
// of the test's own: which NOTIFY_SOCKET values it takes, and that each
// message arrives as one datagram, on a path or in the abstract namespace.
#include <kelo_proc_dev/readiness.hpp>
#include <kelo_testing/notify_socket.hpp>
#include <kelo_testing/temp_dir.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace kelo_proc_dev {
namespace {

using namespace std::chrono_literals;
using kelo_testing::NotifySocket;

// Covers the two outcomes that are not errors, an unset or empty value giving a disabled notifier,
// and the length limit on either side of its edge. With Linux's 108-byte sun_path, a path may have
// 107 characters because its terminating NUL needs the last byte. An abstract name may fill all
// 108, as its "@" stands for the leading NUL and no terminator follows.
TEST(Notifier, WhichNotifySocketValuesItTakes) {
  struct Case {
    std::optional<std::string> value;
    bool accepted;
    bool enabled;
  };
  const Case cases[] = {
      {std::nullopt, true, false},
      {"", true, false},
      {"/run/user/1000/systemd/notify", true, true},
      {"@abstract", true, true},
      {"relative/notify", false, false},
      {"notify", false, false},
      {"/" + std::string(sizeof(sockaddr_un::sun_path) - 2, 'p'), true, true},
      {"/" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'p'), false, false},
      {"@" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'a'), true, true},
      {"@" + std::string(sizeof(sockaddr_un::sun_path), 'a'), false, false},
  };
  for (const Case& c : cases) {
    const auto notifier = Notifier::for_socket(c.value);
    ASSERT_EQ(static_cast<bool>(notifier), c.accepted) << c.value.value_or("(unset)");
    // A refusal has to quote the value it refuses, so the message alone tells the user which
    // setting to look at.
    if (notifier)
      EXPECT_EQ(notifier->enabled(), c.enabled) << *c.value;
    else
      EXPECT_NE(notifier.error().find(*c.value), std::string::npos) << notifier.error();
  }
}

TEST(Notifier, EachMessageIsOneDatagram) {
  kelo_testing::TempDir dir;
  const std::string path = (dir.path() / "notify").string();
  // Abstract names live outside the temporary directory, so the pid keeps test processes running
  // side by side from binding the same one.
  const std::string abstract = "@kelo_proc_dev_test_" + std::to_string(::getpid());
  for (const std::string& name : {path, abstract}) {
    const NotifySocket receiver(name);
    ASSERT_TRUE(receiver.bound()) << name;
    const auto notifier = Notifier::for_socket(name);
    ASSERT_TRUE(notifier) << notifier.error();
    // Both messages are sent before either is read: had they run together as in a stream, the
    // first receive would return more than its own text.
    EXPECT_TRUE(notifier->send("READY=1\nSTATUS=no services"));
    EXPECT_TRUE(notifier->send("STOPPING=1"));
    EXPECT_EQ(receiver.receive(1s), "READY=1\nSTATUS=no services") << name;
    EXPECT_EQ(receiver.receive(1s), "STOPPING=1") << name;
  }
}

TEST(Notifier, ANoteThatCannotBeSentSaysWhere) {
  kelo_testing::TempDir dir;
  const std::string gone = (dir.path() / "nobody").string();
  const auto notifier = Notifier::for_socket(gone);
  // Nothing is bound at this path, yet the notifier is made: the absence shows only on sending.
  ASSERT_TRUE(notifier);
  const auto sent = notifier->send("READY=1");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "cannot send READY=1 to NOTIFY_SOCKET " + gone +
                              ": No such file or directory (os error 2)");
  EXPECT_TRUE(Notifier().send("READY=1"))
      << "a notifier for no one sends nothing, and that is fine";
}

// The summary is looked at every period; only a change is sent, once, and
// a summary equal to the one sent last (the one READY=1 carried, at first)
// sends nothing.
TEST(Notifier, KeepsTheStatusCurrentSendingOnlyChanges) {
  kelo_testing::TempDir dir;
  const NotifySocket receiver((dir.path() / "notify").string());
  ASSERT_TRUE(receiver.bound());
  const auto notifier = Notifier::for_socket(receiver.name());
  ASSERT_TRUE(notifier) << notifier.error();
  boost::asio::io_context io;
  const std::vector<std::string> summaries{"one", "one", "two", "two", "one", "one"};
  std::size_t looked = 0;
  const auto summary = [&]() -> std::string {
    // The sixth look stops the loop; the handler under way still finishes, and the clamped index
    // keeps a further look within the list.
    if (looked + 1 >= summaries.size())
      io.stop();
    return summaries[std::min(looked++, summaries.size() - 1)];
  };
  // Starting from "one", looks one and two send nothing, the third sends "two", the fourth
  // nothing, the fifth "one", the sixth nothing.
  boost::asio::co_spawn(io, keep_status_current(*notifier, summary, "one", 1ms),
                        boost::asio::detached);
  // The limit ends the run even if the summary is looked at too few times; the count below then
  // fails.
  io.run_for(5s);
  EXPECT_EQ(looked, summaries.size());
  EXPECT_EQ(receiver.receive(1s), "STATUS=two");
  EXPECT_EQ(receiver.receive(1s), "STATUS=one");
  // The loop has ended by now, so a short wait is enough to show that no third datagram was
  // queued.
  EXPECT_EQ(receiver.receive(50ms), std::nullopt);
}

}  // namespace
}  // namespace kelo_proc_dev
