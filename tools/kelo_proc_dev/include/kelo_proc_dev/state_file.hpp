// What the manager keeps across its runs: every stored action and service
// and each service's wanted state, as a snapshot (one JSON file beside the
// socket) and a journal beside it that holds the changes made since, one
// line each. A change is one appended, flushed line, so its cost does not
// grow with what is stored; the journal is folded into a new snapshot when
// it outgrows the snapshot. Both files are only ever created whole (a new
// file beside them, flushed, renamed over the old one, the directory
// flushed), and a line is acknowledged only once it is flushed, so a crash
// at any moment loses nothing that was acknowledged. The manager and the
// server use it; its file-system steps sit behind a seam so that tests can
// make each one fail in turn.
#pragma once

#include <kelo_proc_dev/limits.hpp>
#include <kelo_proc_sdk/records.hpp>

#include <boost/describe/class.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo_proc_dev {

// The "version" member of the snapshot and the journal. Version 1 was the
// snapshot alone (no journal, no generation) and is still read; a newer one
// is refused, so that an older manager never ignores a journal it does not
// know of.
inline constexpr std::int64_t state_format_version = 2;
inline constexpr std::int64_t oldest_state_format_version = 1;

// The journal is folded into a new snapshot once it is larger than the
// snapshot and than this, so that a small state is not rewritten on every
// change.
inline constexpr std::size_t journal_compaction_floor_bytes = 64 * 1024;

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

// The whole snapshot. Each action is the params of the action.set that
// stored it; actions are sorted by name, services by context and name. The
// generation names the journal that continues it: a journal of an earlier
// generation was folded into this snapshot already. Version 1 files have
// none and count as generation 0.
struct StoredState {
  std::int64_t version = state_format_version;
  std::optional<std::int64_t> generation;
  std::vector<kelo_proc_sdk::ActionSetInput> actions;
  std::vector<StoredService> services;
};
BOOST_DESCRIBE_STRUCT(StoredState, (), (version, generation, actions, services))

// A service's wanted state as the journal records it.
struct WantedChange {
  std::string context;
  std::string name;
  std::string wanted;
};
BOOST_DESCRIBE_STRUCT(WantedChange, (), (context, name, wanted))

// One line of the journal: exactly one of the three. "action" replaces the
// action of its name, "service" the definition of its service (keeping its
// wanted state), "wanted" sets a service's wanted state.
struct JournalRecord {
  std::optional<kelo_proc_sdk::ActionSetInput> action;
  std::optional<kelo_proc_sdk::ServiceConfig> service;
  std::optional<WantedChange> wanted;
};
BOOST_DESCRIBE_STRUCT(JournalRecord, (), (action, service, wanted))

// The first line of the journal.
struct JournalHeader {
  std::int64_t version = state_format_version;
  std::int64_t generation = 0;
};
BOOST_DESCRIBE_STRUCT(JournalHeader, (), (version, generation))

// The file-system steps of an atomic replacement. A failure is the errno
// value in the system category.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // Creates a new file (O_EXCL), owner-only, for writing.
  [[nodiscard]] virtual boost::system::result<int> create_new(
      const std::filesystem::path& path) = 0;
  // Opens an existing file for appending; never creates one.
  [[nodiscard]] virtual boost::system::result<int> open_append(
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

// The real system calls, each relative to a directory's descriptor: a path
// is taken by its file name inside that directory (AT_FDCWD: as it is).
// Nothing is opened through a symbolic link, and new files are made O_EXCL.
class PosixFileOps final : public FileOps {
 public:
  explicit PosixFileOps(int directory = AT_FDCWD) : directory_(directory) {}
  [[nodiscard]] boost::system::result<int> create_new(const std::filesystem::path& path) override;
  [[nodiscard]] boost::system::result<int> open_append(const std::filesystem::path& path) override;
  [[nodiscard]] boost::system::result<std::size_t> write(int fd, std::string_view bytes) override;
  [[nodiscard]] boost::system::error_code sync(int fd) override;
  [[nodiscard]] boost::system::error_code close(int fd) override;
  [[nodiscard]] boost::system::error_code rename(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) override;
  [[nodiscard]] boost::system::result<int> open_directory(
      const std::filesystem::path& path) override;
  [[nodiscard]] boost::system::error_code remove(const std::filesystem::path& path) override;

 private:
  [[nodiscard]] std::filesystem::path inside(const std::filesystem::path& path) const;
  int directory_;
};

// The largest snapshot or journal the manager reads. A snapshot holds at
// most max_state_bytes of definitions and their framing, and a journal is
// folded into a new snapshot once it outgrows the snapshot, so four times
// that leaves room for both; a file grown by mistake, or a device put in
// its place, is refused before a byte is read.
inline constexpr std::uint64_t max_state_file_bytes = std::uint64_t{4} * max_state_bytes;

// Where the temporary file of an atomic replacement of `path` is made.
[[nodiscard]] std::filesystem::path temporary_path(const std::filesystem::path& path);
// The journal that continues the snapshot at `path`.
[[nodiscard]] std::filesystem::path journal_path(const std::filesystem::path& path);

// Replaces the file at `path` by `content`: a new file beside it, written
// whole, flushed, renamed over `path`, then the directory flushed. On any
// failure the new file is removed and the error names the file, the step
// and the system's text; the old file is then as it was (the rename is the
// last step that can change it).
[[nodiscard]] boost::system::result<void, std::string> write_atomically(
    FileOps& ops, const std::filesystem::path& path, std::string_view content);

// Appends `line` to the existing file at `path` and flushes it. On a
// failure the error names the file, the step and the system's text; the
// file may then end with part of the line.
[[nodiscard]] boost::system::result<void, std::string> append_durably(
    FileOps& ops, const std::filesystem::path& path, std::string_view line);

// The JSON text of a state, and the state of a text. A text that is not
// JSON, not an object of a version this manager reads, or does not fit the
// records is refused with the reason, naming the member at fault.
[[nodiscard]] std::string encode_state(const StoredState& state);
[[nodiscard]] boost::system::result<StoredState, std::string> decode_state(std::string_view text);

// One journal line (with its newline), and the record of one line (without
// it), refused with the reason as decode_state does.
[[nodiscard]] std::string encode_record(const JournalRecord& record);
[[nodiscard]] boost::system::result<JournalRecord, std::string> decode_record(
    std::string_view line);
// Applies one record to a state as the call that wrote it did, keeping the
// order of actions and services.
void apply_record(StoredState& state, JournalRecord record);

// The snapshot and journal of one manager. Not copyable: it remembers the
// sizes and the generation of what it last wrote.
class StateFile {
 public:
  // Both files are read inside `directory` (a trusted directory's
  // descriptor; AT_FDCWD: their paths as they are), by their file names,
  // never through a symbolic link, and only when they are regular files of
  // the effective uid no larger than max_state_file_bytes.
  StateFile(std::filesystem::path path, FileOps& ops, int directory = AT_FDCWD)
      : path_(std::move(path)), journal_(journal_path(path_)), ops_(ops), directory_(directory) {}
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] const std::filesystem::path& journal() const { return journal_; }

  // The stored state: the snapshot with the journal's records applied; an
  // empty one when there is no snapshot. A last journal line cut short (the
  // manager was killed while appending it, so it was never acknowledged)
  // is dropped with a warning. Anything else unusable is an error: the
  // reason, naming the file.
  [[nodiscard]] boost::system::result<StoredState, std::string> load();
  // Removes temporary files that a killed manager left behind. Only the
  // holder of the socket's lock may call it.
  void remove_leftover();
  // Makes one change durable: its line (encode_record) appended to the
  // journal, or, when the journal cannot take it (none yet, or a failed
  // write left it unknown), a new snapshot of `changed()`, the whole state
  // with the change. A failure's text names the file and the system's
  // error.
  [[nodiscard]] boost::system::result<void, std::string> record(
      std::string_view line, const std::function<StoredState()>& changed);
  // Folds the journal into a new snapshot of `current()` once it has
  // outgrown the snapshot; a failure is logged, and the next change then
  // writes a snapshot itself.
  void compact_if_due(const std::function<StoredState()>& current);
  // Writes `state` as a new snapshot and starts an empty journal after it.
  [[nodiscard]] boost::system::result<void, std::string> compact(StoredState state);

 private:
  // A new snapshot of a new generation; the journal no longer continues it.
  [[nodiscard]] boost::system::result<void, std::string> write_snapshot(StoredState state);
  // An empty journal of the snapshot's generation.
  [[nodiscard]] boost::system::result<void, std::string> start_journal();

  std::filesystem::path path_;
  std::filesystem::path journal_;
  FileOps& ops_;
  int directory_;
  std::int64_t generation_ = 0;
  std::size_t snapshot_bytes_ = 0;
  std::size_t journal_bytes_ = 0;
  // Whether a line appended to the journal now continues the snapshot.
  bool journal_usable_ = false;
};

}  // namespace kelo_proc_dev
