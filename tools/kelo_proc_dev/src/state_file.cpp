/*
 * Keeps the state in two files: a snapshot of the whole, replaced in one step, and a journal with
 * one JSON line for each change since. Loading reads the snapshot and replays the journal over it;
 * recording a change appends a line, or writes a new snapshot and an empty journal when the
 * present one must not be appended to. A generation number ties a journal to its snapshot, so one
 * left from an earlier snapshot can be told apart. load comes before the first record, since it
 * sets that number and decides whether the journal can be continued.
 */
#include <kelo_proc_dev/state_file.hpp>
#include <kelo_proc_dev/trusted_files.hpp>
#include <openrpc/error_text.hpp>
#include <openrpc/json.hpp>

#include <boost/json/stream_parser.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

namespace kelo_proc_dev {
namespace {

using boost::system::error_code;

// Reads errno, so it has to run directly after the failed call, before another call can change it.
error_code last_error() {
  return {errno, boost::system::system_category()};
}

error_code status_of(int rc) {
  return rc == 0 ? error_code{} : last_error();
}

// One step of the replacement failed: the file, the step and the system's
// text, in one line.
std::string step_failed(const std::filesystem::path& path, std::string_view step,
                        const error_code& error) {
  return fmt::format("cannot store the state in {}: {}: {}", path.string(), step,
                     openrpc::error_text(error));
}

// The whole text of a file of ours inside the directory; nothing when there
// is none. Refused as open_own_file refuses ("it is a FIFO, ..."), before a
// byte is read.
boost::system::result<std::optional<std::string>, std::string> read_own(
    int directory, const std::filesystem::path& path) {
  // With AT_FDCWD the path is used as it stands; with an open directory only its last component
  // is, so data/state.json is looked up there as state.json.
  const auto name = directory == AT_FDCWD ? path : path.filename();
  const auto fd = open_own_file(directory, name.string(), {O_RDONLY, max_state_file_bytes});
  if (!fd) {
    if (fd.error().missing)
      return std::optional<std::string>{};
    return {boost::system::in_place_error, "it " + fd.error().reason};
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    // A read may return fewer bytes than the buffer holds, so only 0 counts as the end of the
    // file.
    const auto n = ::read(fd->get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return {boost::system::in_place_error,
              fmt::format("cannot read it: {}", openrpc::error_text(last_error()))};
    if (n == 0)
      break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

// Writes every byte, however few each write takes.
error_code write_all(FileOps& ops, int fd, std::string_view content) {
  // rest shrinks by what each write took: if 60 of 100 bytes went out, the next turn offers the
  // other 40. Empty content succeeds without a write.
  for (std::string_view rest = content; !rest.empty();) {
    const auto written = ops.write(fd, rest);
    if (!written)
      return written.error();
    if (*written == 0)  // no progress: do not spin
      return error_code(EIO, boost::system::system_category());
    rest.remove_prefix(*written);
  }
  return {};
}

}  // namespace

// The names to create, append to, rename and remove pass through here. Given a directory
// descriptor they are found in that directory even if it has been renamed since it was opened.
std::filesystem::path PosixFileOps::inside(const std::filesystem::path& path) const {
  return directory_ == AT_FDCWD ? path : path.filename();
}

// O_EXCL fails when the name exists, so a leftover temporary file blocks the next write until it
// is removed. Mode 0600 keeps the file to its owner.
boost::system::result<int> PosixFileOps::create_new(const std::filesystem::path& path) {
  const int fd = ::openat(directory_, inside(path).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return last_error();
  return fd;
}

// There is no O_CREAT: the journal has to exist already, which start_journal sees to. O_NONBLOCK
// makes the open of a FIFO without a reader fail instead of waiting for one.
boost::system::result<int> PosixFileOps::open_append(const std::filesystem::path& path) {
  const int fd = ::openat(directory_, inside(path).c_str(),
                          O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return last_error();
  return fd;
}

// Repeats only a write that a signal interrupted before it took a byte. The count returned may be
// less than was offered, which write_all handles.
boost::system::result<std::size_t> PosixFileOps::write(int fd, std::string_view bytes) {
  for (;;) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0)
      return static_cast<std::size_t>(n);
    if (errno != EINTR)
      return last_error();
  }
}

error_code PosixFileOps::sync(int fd) {
  return status_of(::fsync(fd));
}

// Not repeated on EINTR: Linux has released the descriptor by then, and a second close could hit
// another file that was given the same number.
error_code PosixFileOps::close(int fd) {
  return status_of(::close(fd));
}

// The rename replaces an existing target in one step, so whoever opens the name gets either the
// old file or the new one, not a mixture.
error_code PosixFileOps::rename(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
  return status_of(::renameat(directory_, inside(from).c_str(), directory_, inside(to).c_str()));
}

// With a directory descriptor the path is ignored and "." opens the same directory again. The
// caller thus gets a descriptor of its own and can close it without closing directory_.
boost::system::result<int> PosixFileOps::open_directory(const std::filesystem::path& path) {
  const int fd = directory_ == AT_FDCWD
                     ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                     : ::openat(directory_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return last_error();
  return fd;
}

error_code PosixFileOps::remove(const std::filesystem::path& path) {
  return status_of(::unlinkat(directory_, inside(path).c_str(), 0));
}

std::filesystem::path temporary_path(const std::filesystem::path& path) {
  return path.string() + ".tmp";
}

// Swaps the last extension, so state.json gives state.journal.
std::filesystem::path journal_path(const std::filesystem::path& path) {
  auto journal = path;
  journal.replace_extension(".journal");
  return journal;
}

// The order of the steps carries the guarantee. The content is flushed before the rename, or a
// crash could leave the final name on a file whose bytes never reached the disk. Until the rename,
// a failure leaves the old file untouched.
boost::system::result<void, std::string> write_atomically(FileOps& ops,
                                                          const std::filesystem::path& path,
                                                          std::string_view content) {
  const auto temporary = temporary_path(path);
  const auto created = ops.create_new(temporary);
  if (!created)
    return step_failed(path, fmt::format("create {}", temporary.string()), created.error());
  const int fd = *created;
  // open says whether fd is still ours to close; once close has been called, even without success,
  // it is not. Removing the temporary file lets the next create_new succeed.
  const auto give_up = [&](std::string_view step, const error_code& error, bool open) {
    if (open)
      (void)ops.close(fd);
    (void)ops.remove(temporary);
    return step_failed(path, step, error);
  };
  if (const auto error = write_all(ops, fd, content))
    return give_up("write", error, true);
  if (const auto error = ops.sync(fd))
    return give_up("flush", error, true);
  // close reports late write errors on some file systems.
  if (const auto error = ops.close(fd))
    return give_up("close", error, false);
  if (const auto error = ops.rename(temporary, path))
    return give_up(fmt::format("rename {} over it", temporary.string()), error, false);
  // The rename is only durable once the directory is flushed. If that
  // fails the file may already hold the new state, but the caller is told
  // that it was not stored: it claims less than it might have done.
  const auto directory = path.has_parent_path() ? path.parent_path() : ".";
  // Once the rename is done there is no temporary file left to remove, so failures from here on
  // bypass give_up.
  const auto dir = ops.open_directory(directory);
  if (!dir)
    return step_failed(path, "open its directory", dir.error());
  const auto synced = ops.sync(*dir);
  (void)ops.close(*dir);
  if (synced)
    return step_failed(path, "flush its directory", synced);
  return {};
}

// Success means that the line was flushed to the file. After a failure part of the line may
// remain, since nothing is cut off again, so the caller must not append after it. The directory
// needs no flush because the file already has its entry there.
boost::system::result<void, std::string> append_durably(FileOps& ops,
                                                        const std::filesystem::path& path,
                                                        std::string_view line) {
  const auto failed = [&](std::string_view step, const error_code& error) {
    return step_failed(path, step, error);
  };
  const auto opened = ops.open_append(path);
  if (!opened)
    return failed("open", opened.error());
  const int fd = *opened;
  if (const auto error = write_all(ops, fd, line)) {
    (void)ops.close(fd);
    return failed("append", error);
  }
  if (const auto error = ops.sync(fd)) {
    (void)ops.close(fd);
    return failed("flush", error);
  }
  if (const auto error = ops.close(fd))
    return failed("close", error);
  return {};
}

std::string encode_state(const StoredState& state) {
  std::string text = openrpc::to_json(state);
  text.push_back('\n');
  return text;
}

namespace {

// The JSON object of a text, or why it is not one.
boost::system::result<boost::json::value, std::string> parse_object(std::string_view text) {
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  // write reports malformed text and anything that follows the value; finish reports a value that
  // is cut short, such as an object without its closing brace.
  const std::size_t used = parser.write(text.data(), text.size(), ec);
  if (!ec)
    parser.finish(ec);
  // A JSON value can be made of a string: say which side is meant.
  if (ec) {
    return {boost::system::in_place_error,
            fmt::format("not valid JSON ({} at byte {} of {})", ec.message(), used, text.size())};
  }
  boost::json::value document = parser.release();
  if (!document.is_object())
    return {boost::system::in_place_error, "not a JSON object"};
  return document;
}

// The "version" member of a snapshot or a journal header, if this manager
// reads it.
boost::system::result<std::int64_t, std::string> readable_version(
    const boost::json::object& object) {
  const auto* version = object.if_contains("version");
  // Only a number written as an integer passes: 2 does, while 2.0 and "2" are refused.
  if (version == nullptr || !version->is_int64()) {
    return std::string(R"(no integer "version" member)");
  }
  const auto value = version->as_int64();
  if (value < oldest_state_format_version || value > state_format_version) {
    return fmt::format("format version {}; this kelo_proc_dev reads versions {} to {}", value,
                       oldest_state_format_version, state_format_version);
  }
  return value;
}

// Where each action and service sits in a state, so that a journal's
// records apply by name without a search through the whole state.
class Replay {
 public:
  explicit Replay(StoredState& state) : state_(state) {
    // The maps hold indexes and not pointers, because push_back in apply may move the elements.
    // emplace keeps the first of two entries with one name, so records change that one and the
    // other stays as it was read.
    for (std::size_t i = 0; i < state_.actions.size(); ++i)
      actions_.emplace(state_.actions[i].spec.name, i);
    for (std::size_t i = 0; i < state_.services.size(); ++i)
      services_.emplace(key_of(state_.services[i].config), i);
  }

  // Needs a record with one of its three members set: when neither action nor service is there,
  // wanted is used without a check. decode_record enforces this for lines read from the journal.
  boost::system::result<void, std::string> apply(JournalRecord record) {
    if (record.action) {
      // One emplace both looks up and inserts. The index offered is the one push_back will fill:
      // with 3 actions stored, a new name maps to 3, while a known name keeps its old index and
      // its entry is overwritten.
      const auto [at, added] = actions_.emplace(record.action->spec.name, state_.actions.size());
      if (added)
        state_.actions.push_back(std::move(*record.action));
      else
        state_.actions[at->second] = std::move(*record.action);
      return {};
    }
    if (record.service) {
      const auto [at, added] = services_.emplace(key_of(*record.service), state_.services.size());
      if (added) {
        StoredService service;
        service.config = std::move(*record.service);
        state_.services.push_back(std::move(service));
      } else {
        // Only the configuration is replaced, so the wanted state of a known service survives.
        state_.services[at->second].config = std::move(*record.service);
      }
      return {};
    }
    const auto& wanted = *record.wanted;
    const auto at = services_.find({wanted.context, wanted.name});
    if (at == services_.end()) {
      return fmt::format(R"(the wanted state of service "{}" in context "{}", which is not set)",
                         wanted.name, wanted.context);
    }
    state_.services[at->second].wanted = wanted.wanted;
    return {};
  }

  // Sorted as a snapshot is (a stable sort keeps two entries of one name
  // in a hand-edited snapshot side by side, for the manager to refuse).
  void finish() {
    // Sorting moves the entries and makes the indexes in the maps stale, so apply must not be
    // called after finish.
    std::stable_sort(state_.actions.begin(), state_.actions.end(),
                     [](const auto& a, const auto& b) { return a.spec.name < b.spec.name; });
    std::stable_sort(
        state_.services.begin(), state_.services.end(),
        [](const auto& a, const auto& b) { return key_of(a.config) < key_of(b.config); });
  }

 private:
  using Key = std::pair<std::string, std::string>;
  static Key key_of(const kelo_proc_sdk::ServiceConfig& config) {
    return {config.context_name, config.service.name};
  }

  StoredState& state_;
  std::map<std::string, std::size_t> actions_;
  std::map<Key, std::size_t> services_;
};

}  // namespace

boost::system::result<StoredState, std::string> decode_state(std::string_view text) {
  auto document = parse_object(text);
  if (!document)
    return document.error();
  // The version is checked before the members are read, so a state in a format this manager cannot
  // read is refused by its number and not by some member that happens to differ.
  const auto version = readable_version(document->as_object());
  if (!version)
    return version.error();
  auto state = openrpc::read_json<StoredState>(*document);
  if (!state)
    return state.error().message();
  // Version 1 had no journal; anything newer names the journal it continues.
  if (*version > 1 && !state->generation)
    return std::string("generation: missing required member");
  return std::move(*state);
}

std::string encode_record(const JournalRecord& record) {
  std::string line = openrpc::to_json(record);
  line.push_back('\n');
  return line;
}

// Takes one journal line without its newline. What passes here meets the precondition of
// Replay::apply; whether a wanted record names a known service is found out only there.
boost::system::result<JournalRecord, std::string> decode_record(std::string_view line) {
  auto document = parse_object(line);
  if (!document)
    return document.error();
  auto record = openrpc::read_json<JournalRecord>(*document);
  if (!record)
    return record.error().message();
  // Counts the members present: an empty object gives 0 and a record with both action and wanted
  // gives 2, and both are refused.
  const int present = int{record->action.has_value()} + int{record->service.has_value()} +
                      int{record->wanted.has_value()};
  if (present != 1)
    return std::string(R"(not exactly one of "action", "service" and "wanted")");
  if (record->wanted && record->wanted->wanted != wanted_started &&
      record->wanted->wanted != wanted_stopped) {
    return fmt::format(R"(wanted.wanted: must be "{}" or "{}", not "{}")", wanted_started,
                       wanted_stopped, record->wanted->wanted);
  }
  return std::move(*record);
}

// Uses the same Replay as load, so a change applied in memory has the effect its journal line
// would have. The index is built anew and the state sorted on each call.
void apply_record(StoredState& state, JournalRecord record) {
  Replay replay(state);
  (void)replay.apply(std::move(record));
  replay.finish();
}

// The snapshot is read first because its generation decides what the journal is worth: a lower one
// is ignored, an equal one replayed and a higher one refused. Where neither file exists the result
// is an empty state, not an error.
boost::system::result<StoredState, std::string> StateFile::load() {
  StoredState state;
  const auto text = read_own(directory_, path_);
  if (!text)
    return text.error();
  if (*text) {
    auto decoded = decode_state(**text);
    if (!decoded)
      return decoded.error();
    state = std::move(*decoded);
    snapshot_bytes_ = (*text)->size();
  }
  // A snapshot without a generation, or no snapshot, counts as 0, so the first snapshot written
  // after that gets 1.
  generation_ = state.generation.value_or(0);
  // A version 1 snapshot is rewritten at the first change, so that an
  // older manager refuses the state rather than miss the journal.
  const bool current_snapshot = state.version == state_format_version;
  state.version = state_format_version;
  state.generation = generation_;
  // Stays false on every early return below, so the next record then writes a snapshot and a fresh
  // journal instead of appending.
  journal_usable_ = false;
  journal_bytes_ = 0;

  const auto in_journal = [&](std::string_view what) {
    return fmt::format("its journal {}: {}", journal_.string(), what);
  };
  const auto journal = read_own(directory_, journal_);
  if (!journal)
    return in_journal(journal.error());
  if (!*journal)
    return state;
  std::string_view rest = **journal;
  // The length up to and including the last newline. For "ab\ncd" it is 3 of 5 bytes, so the last
  // 2 are dropped; without a newline it is 0 and everything goes.
  const auto complete = rest.rfind('\n') == std::string_view::npos ? 0 : rest.rfind('\n') + 1;
  const bool torn = complete < rest.size();
  if (torn) {
    spdlog::warn(
        "dropped the last {} bytes of {}: a change cut short when the manager was stopped while "
        "writing it, never acknowledged",
        rest.size() - complete, journal_.string());
    rest = rest.substr(0, complete);
  }
  if (rest.empty())
    return state;  // nothing but a header cut short: no journal yet
  // rest now ends in a newline, so this find and those in the loop succeed, and stepping one past
  // a newline stays within the text.
  const auto header_end = rest.find('\n');
  const auto header_text = rest.substr(0, header_end);
  auto header_object = parse_object(header_text);
  if (!header_object)
    return in_journal(fmt::format("line 1: {}", header_object.error()));
  if (auto version = readable_version(header_object->as_object()); !version)
    return in_journal(fmt::format("line 1: {}", version.error()));
  const auto header = openrpc::read_json<JournalHeader>(*header_object);
  if (!header)
    return in_journal(fmt::format("line 1: {}", header.error().message()));
  if (header->generation < generation_) {
    // Left by a manager stopped between writing a snapshot and starting
    // its journal: everything in it is in the snapshot already.
    spdlog::info("ignored {}: generation {}, already in the snapshot (generation {})",
                 journal_.string(), header->generation, generation_);
    return state;
  }
  if (header->generation > generation_) {
    return in_journal(fmt::format("generation {} continues a newer snapshot than this one ({})",
                                  header->generation, generation_));
  }
  Replay replay(state);
  rest.remove_prefix(header_end + 1);
  for (std::size_t line = 2; !rest.empty(); ++line) {
    const auto end = rest.find('\n');
    auto record = decode_record(rest.substr(0, end));
    if (!record)
      return in_journal(fmt::format("line {}: {}", line, record.error()));
    if (auto applied = replay.apply(std::move(*record)); !applied)
      return in_journal(fmt::format("line {}: {}", line, applied.error()));
    rest.remove_prefix(end + 1);
  }
  replay.finish();
  journal_bytes_ = complete;
  // After a torn end the file still holds the fragment, and a line appended to it would merge with
  // it into one unreadable line. So the next change replaces both files.
  journal_usable_ = current_snapshot && !torn;
  return state;
}

void StateFile::remove_leftover() {
  // To be called before the first write, as create_new fails on a name that exists. A missing file
  // is the normal case and is passed over without a message.
  for (const auto& file : {path_, journal_}) {
    const auto temporary = temporary_path(file);
    const auto error = ops_.remove(temporary);
    if (!error) {
      spdlog::info("removed {}, left by a manager that was killed while storing its state",
                   temporary.string());
    } else if (error != boost::system::errc::no_such_file_or_directory) {
      spdlog::warn("cannot remove {}: {}", temporary.string(), openrpc::error_text(error));
    }
  }
}

// line and changed describe the same change, and only one of them is stored: the line in a usable
// journal, otherwise the state from changed(), which must already include the change. line has to
// end in its newline, as encode_record leaves it. An error means that the change must not be taken
// as stored.
boost::system::result<void, std::string> StateFile::record(
    std::string_view line, const std::function<StoredState()>& changed) {
  if (journal_usable_) {
    if (auto appended = append_durably(ops_, journal_, line); !appended) {
      // The journal may now end with part of the line: nothing more goes
      // after it until a new snapshot has replaced it.
      journal_usable_ = false;
      return appended;
    }
    journal_bytes_ += line.size();
    return {};
  }
  if (auto written = write_snapshot(changed()); !written)
    return written;
  // The change is durable in the snapshot; a journal that cannot be
  // started now is started by the next change.
  if (auto started = start_journal(); !started)
    spdlog::warn("{}; the next change writes a snapshot again", started.error());
  return {};
}

// Keeps the journal in proportion to the state, and thereby the replay in load. If the floor were
// 1000 bytes and the snapshot had 5000, a journal of 5000 would stay and one of 5001 would be
// folded into a new snapshot. A failure is only logged, because the changes themselves are stored
// already.
void StateFile::compact_if_due(const std::function<StoredState()>& current) {
  if (!journal_usable_ ||
      journal_bytes_ <= std::max(snapshot_bytes_, journal_compaction_floor_bytes))
    return;
  if (auto compacted = compact(current()); !compacted)
    spdlog::warn("{}; the next change writes a snapshot itself", compacted.error());
}

// If the snapshot is written but the journal is not, the old journal carries a lower generation,
// so load ignores it and nothing is applied twice.
boost::system::result<void, std::string> StateFile::compact(StoredState state) {
  if (auto written = write_snapshot(std::move(state)); !written)
    return written;
  return start_journal();
}

boost::system::result<void, std::string> StateFile::write_snapshot(StoredState state) {
  // Whatever happens below, the journal on disk may no longer continue the
  // snapshot on disk, and a new generation is never one used before.
  journal_usable_ = false;
  state.version = state_format_version;
  // The number is not taken back when the write fails: the rename may have succeeded before the
  // directory flush failed, and then it is already on disk.
  state.generation = ++generation_;
  const std::string text = encode_state(state);
  if (auto written = write_atomically(ops_, path_, text); !written)
    return written;
  snapshot_bytes_ = text.size();
  return {};
}

// Must follow a successful write_snapshot, whose generation goes into the header. Replacing the
// file discards the old records, which that snapshot contains, and only then may lines be appended
// again.
boost::system::result<void, std::string> StateFile::start_journal() {
  JournalHeader header;
  header.generation = generation_;
  std::string line = openrpc::to_json(header);
  line.push_back('\n');
  if (auto written = write_atomically(ops_, journal_, line); !written)
    return written;
  journal_bytes_ = line.size();
  journal_usable_ = true;
  return {};
}

}  // namespace kelo_proc_dev
