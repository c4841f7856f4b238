#include <kelo_proc_dev/state_file.hpp>
#include <openrpc/error_text.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

namespace kelo_proc_dev {
namespace {

// A durable step's failure ("<file>: <step>: <system's text>"), said of the
// state.
boost::system::result<void, std::string> for_the_state(
    const boost::system::result<void, std::string>& done) {
  if (!done)
    return "cannot store the state in " + done.error();
  return {};
}

}  // namespace

// Swaps the last extension, so state.json gives state.journal.
std::filesystem::path journal_path(const std::filesystem::path& path) {
  auto journal = path;
  journal.replace_extension(".journal");
  return journal;
}

boost::system::result<StoredState, std::string> StateFile::load() {
  auto state = load_snapshot();
  if (!state)
    return state.error();
  generation_ = state->generation.value_or(0);
  const bool current_snapshot = state->version == state_format_version;
  state->version = state_format_version;
  state->generation = generation_;
  auto replayed = replay_journal(std::move(*state));
  // A version 1 snapshot is rewritten at the first change, so that an
  // older manager refuses the state rather than miss the journal.
  if (!current_snapshot)
    journal_usable_ = false;
  return replayed;
}

boost::system::result<StoredState, std::string> StateFile::load_snapshot() {
  const auto text = read_own(directory_, path_, max_state_file_bytes);
  if (!text)
    return text.error();
  if (!*text)
    return StoredState{};
  auto decoded = decode_state(**text);
  if (!decoded)
    return decoded.error();
  snapshot_bytes_ = (*text)->size();
  return decoded;
}

boost::system::result<StoredState, std::string> StateFile::replay_journal(StoredState state) {
  journal_usable_ = false;
  journal_bytes_ = 0;
  const auto in_journal = [&](std::string_view what) {
    return fmt::format("its journal {}: {}", journal_.string(), what);
  };
  const auto journal = read_own(directory_, journal_, max_state_file_bytes);
  if (!journal)
    return in_journal(journal.error());
  if (!*journal)
    return state;
  std::string_view rest = **journal;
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
  const auto header_end = rest.find('\n');
  const auto header = decode_header(rest.substr(0, header_end));
  if (!header)
    return in_journal(fmt::format("line 1: {}", header.error()));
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
  journal_usable_ = !torn;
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

boost::system::result<void, std::string> StateFile::record(
    std::string_view line, const std::function<StoredState()>& changed) {
  if (journal_usable_) {
    if (auto appended = for_the_state(append_durably(ops_, journal_, line)); !appended) {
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
  state.generation = ++generation_;
  const std::string text = encode_state(state);
  if (auto written = for_the_state(write_atomically(ops_, path_, text)); !written)
    return written;
  snapshot_bytes_ = text.size();
  return {};
}

boost::system::result<void, std::string> StateFile::start_journal() {
  JournalHeader header;
  header.generation = generation_;
  const std::string line = encode_header(header);
  if (auto written = for_the_state(write_atomically(ops_, journal_, line)); !written)
    return written;
  journal_bytes_ = line.size();
  journal_usable_ = true;
  return {};
}

}  // namespace kelo_proc_dev
