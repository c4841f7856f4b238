// What the manager keeps across its runs: every stored action and service
// and each service's wanted state, as one JSON file beside the socket. The
// file is replaced atomically (a new file beside it, flushed, renamed over
// the old one, the directory flushed), so a crash at any moment leaves the
// old state or the new one, never a torn file. The manager and the server
// use it; its file-system steps sit behind a seam so that tests can make
// each one fail in turn.
#pragma once

#include <kelo_proc_sdk/records.hpp>

#include <boost/describe/class.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo_proc_dev {

// The "version" member of the file; a file of another version is refused.
inline constexpr std::int64_t state_format_version = 1;

// A service's wanted state: what the last service.restart or service.stop
// asked for. A service that neither call has named has none.
inline constexpr std::string_view wanted_started = "started";
inline constexpr std::string_view wanted_stopped = "stopped";

// One service as it is kept: the params of the service.set that stored it,
// and its wanted state beside them.
struct StoredService {
  kelo_proc_sdk::ServiceConfig config;
  std::optional<std::string> wanted;
};
BOOST_DESCRIBE_STRUCT(StoredService, (), (config, wanted))

// The whole file. Each action is the params of the action.set that stored
// it; actions are sorted by name, services by context and name.
struct StoredState {
  std::int64_t version = state_format_version;
  std::vector<kelo_proc_sdk::ActionSetInput> actions;
  std::vector<StoredService> services;
};
BOOST_DESCRIBE_STRUCT(StoredState, (), (version, actions, services))

// The file-system steps of an atomic replacement. A failure is the errno
// value in the system category.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // Creates a new file (O_EXCL), owner-only, for writing.
  [[nodiscard]] virtual boost::system::result<int> create_new(
      const std::filesystem::path& path) = 0;
  // Writes some of the bytes; how many.
  [[nodiscard]] virtual boost::system::result<std::size_t> write(int fd,
                                                                 std::string_view bytes) = 0;
  [[nodiscard]] virtual boost::system::error_code sync(int fd) = 0;
  [[nodiscard]] virtual boost::system::error_code close(int fd) = 0;
  [[nodiscard]] virtual boost::system::error_code rename(const std::filesystem::path& from,
                                                         const std::filesystem::path& to) = 0;
  [[nodiscard]] virtual boost::system::result<int> open_directory(
      const std::filesystem::path& path) = 0;
  [[nodiscard]] virtual boost::system::error_code remove(const std::filesystem::path& path) = 0;
};

// The real system calls.
class PosixFileOps final : public FileOps {
 public:
  [[nodiscard]] boost::system::result<int> create_new(const std::filesystem::path& path) override;
  [[nodiscard]] boost::system::result<std::size_t> write(int fd, std::string_view bytes) override;
  [[nodiscard]] boost::system::error_code sync(int fd) override;
  [[nodiscard]] boost::system::error_code close(int fd) override;
  [[nodiscard]] boost::system::error_code rename(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) override;
  [[nodiscard]] boost::system::result<int> open_directory(
      const std::filesystem::path& path) override;
  [[nodiscard]] boost::system::error_code remove(const std::filesystem::path& path) override;
};

// Where the temporary file of an atomic replacement of `path` is made.
[[nodiscard]] std::filesystem::path temporary_path(const std::filesystem::path& path);

// Replaces the file at `path` by `content`: a new file beside it, written
// whole, flushed, renamed over `path`, then the directory flushed. On any
// failure the new file is removed and the error names the file, the step
// and the system's text; the old file is then as it was (the rename is the
// last step that can change it).
[[nodiscard]] boost::system::result<void, std::string> write_atomically(
    FileOps& ops, const std::filesystem::path& path, std::string_view content);

// The JSON text of a state, and the state of a text. A text that is not
// JSON, not an object of this version, or does not fit the records is
// refused with the reason, naming the member at fault.
[[nodiscard]] std::string encode_state(const StoredState& state);
[[nodiscard]] boost::system::result<StoredState, std::string> decode_state(std::string_view text);

// The state file of one manager. Not copyable: it remembers what it last
// saved, so that a call that changes nothing writes nothing.
class StateFile {
 public:
  StateFile(std::filesystem::path path, FileOps& ops) : path_(std::move(path)), ops_(ops) {}
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // The stored state; an empty one when there is no file. An error when it
  // cannot be read or decoded: the reason, without the file's name.
  [[nodiscard]] boost::system::result<StoredState, std::string> load();
  // Removes a temporary file that a killed manager left behind. Only the
  // holder of the socket's lock may call it.
  void remove_leftover();
  // Stores the state; a failure's text names the file and the system's
  // error, and leaves the file as it was.
  [[nodiscard]] boost::system::result<void, std::string> save(const StoredState& state);

 private:
  std::filesystem::path path_;
  FileOps& ops_;
  // The text the file is known to hold; nothing when unknown.
  std::optional<std::string> saved_;
};

}  // namespace kelo_proc_dev
