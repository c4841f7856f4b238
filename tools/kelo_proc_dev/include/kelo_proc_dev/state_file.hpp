// What the manager keeps across its runs: every stored action and service
// and each service's wanted state, as a snapshot (one JSON file beside the
// socket) and a journal beside it that holds the changes made since, one
// line each. A change is one appended, flushed line, so its cost does not
// grow with what is stored; the journal is folded into a new snapshot when
// it outgrows the snapshot. Both files are only ever created whole (a new
// file beside them, flushed, renamed over the old one, the directory
// flushed), and a line is acknowledged only once it is flushed, so a crash
// at any moment loses nothing that was acknowledged. The manager and the
// server use it; the records are state_format's, the file steps
// durable_file's.
#pragma once

#include <kelo_proc_dev/durable_file.hpp>
#include <kelo_proc_dev/limits.hpp>
#include <kelo_proc_dev/state_format.hpp>

#include <boost/system/result.hpp>

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace kelo_proc_dev {

// The journal is folded into a new snapshot once it is larger than the
// snapshot and than this, so that a small state is not rewritten on every
// change.
inline constexpr std::size_t journal_compaction_floor_bytes = std::size_t{64} * 1024;

// The largest snapshot or journal the manager reads. A snapshot holds at
// most max_state_bytes of definitions and their framing, and a journal is
// folded into a new snapshot once it outgrows the snapshot, so four times
// that leaves room for both; a file grown by mistake, or a device put in
// its place, is refused before a byte is read.
inline constexpr std::uint64_t max_state_file_bytes = std::uint64_t{4} * max_state_bytes;

// The journal that continues the snapshot at `path`.
[[nodiscard]] std::filesystem::path journal_path(const std::filesystem::path& path);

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
  // The snapshot as it is stored, or an empty state when there is none.
  [[nodiscard]] boost::system::result<StoredState, std::string> load_snapshot();
  // `state` with the records of the journal that continues it applied.
  [[nodiscard]] boost::system::result<StoredState, std::string> replay_journal(StoredState state);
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
