// What the tests of the stored state share: the real file steps with a
// record of the steps taken and one of them made to fail, the durable steps
// in their order, and small records to store.
#pragma once

#include <kelo_proc_dev/durable_file.hpp>
#include <kelo_proc_sdk/records.hpp>
#include <kelo_testing/temp_dir.hpp>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo_proc_dev::test_support {

inline kelo_proc_sdk::ActionSpec spec_of(std::string name, std::string script) {
  kelo_proc_sdk::ActionSpec spec;
  spec.name = std::move(name);
  spec.script = std::move(script);
  return spec;
}

inline kelo_proc_sdk::ServiceDefinition service_named(std::string name) {
  kelo_proc_sdk::ServiceDefinition definition;
  definition.name = std::move(name);
  return definition;
}

// The real calls, with a record of the steps taken, a step that fails, and
// writes cut short to a few bytes each.
class StepFileOps final : public FileOps {
 public:
  using error_code = boost::system::error_code;

  boost::system::result<int> create_new(const std::filesystem::path& path) override {
    if (auto failed = step("create", ENOSPC))
      return failed;
    return real.create_new(path);
  }
  boost::system::result<int> open_append(const std::filesystem::path& path) override {
    if (auto failed = step("open_append", ENOSPC))
      return failed;
    return real.open_append(path);
  }
  boost::system::result<std::size_t> write(int fd, std::string_view bytes) override {
    if (auto failed = step("write", ENOSPC)) {
      if (fail_after_half)
        (void)real.write(fd, bytes.substr(0, bytes.size() / 2));
      return failed;
    }
    return real.write(fd, bytes.substr(0, std::min(bytes.size(), max_write)));
  }
  error_code sync(int fd) override {
    if (auto failed = step("sync", EIO))
      return failed;
    return real.sync(fd);
  }
  error_code close(int fd) override {
    // The descriptor is closed either way, as close(2) does.
    const auto closed = real.close(fd);
    if (auto failed = step("close", EIO))
      return failed;
    return closed;
  }
  error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (auto failed = step("rename", EROFS))
      return failed;
    return real.rename(from, to);
  }
  boost::system::result<int> open_directory(const std::filesystem::path& path) override {
    if (auto failed = step("open_directory", EMFILE))
      return failed;
    return real.open_directory(path);
  }
  error_code remove(const std::filesystem::path& path) override {
    steps.emplace_back("remove");
    return real.remove(path);
  }

  // Steps counted so far: `fail_at = counted() + n` fails the n-th from now.
  [[nodiscard]] std::size_t counted() const { return counted_; }

  std::vector<std::string> steps;  // every step taken, "remove" included
  std::size_t fail_at = 0;         // the counted step to fail (1-based); 0: none
  bool fail_all = false;
  std::size_t max_write = 7;
  // Where a failing write stops: after half of what it was given (a write
  // cut short by a full disk), or before writing anything.
  bool fail_after_half = false;

 private:
  error_code step(const char* name, int error) {
    steps.emplace_back(name);
    ++counted_;
    if (fail_all || counted_ == fail_at)
      return {error, boost::system::system_category()};
    return {};
  }

  PosixFileOps real;
  std::size_t counted_ = 0;
};

using kelo_testing::directory_entries;

// The durable steps in their order: the new file written and flushed before
// it is renamed, the directory flushed after. Written out rather than learnt
// from a run, so that a step left out fails here.
inline const std::vector<std::string> atomic_steps = {"create", "write",          "sync", "close",
                                                      "rename", "open_directory", "sync", "close"};
inline const std::vector<std::string> append_steps = {"open_append", "write", "sync", "close"};

inline std::vector<std::string> concatenated(std::vector<std::string> a,
                                             const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace kelo_proc_dev::test_support
