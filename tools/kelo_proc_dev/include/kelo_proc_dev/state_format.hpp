// What the manager's stored state is made of and how it reads as text: the
// snapshot's records, the journal's header and its lines of one change
// each, and the replay of those lines onto a snapshot. The state file
// writes and reads these; the manager builds the changes.
#pragma once

#include <kelo_proc_sdk/records.hpp>

#include <boost/describe/class.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo_proc_dev {

// The "version" member of the snapshot and the journal. Version 1 was the
// snapshot alone (no journal, no generation) and is still read; a newer one
// is refused, so that an older manager never ignores a journal it does not
// know of.
inline constexpr std::int64_t state_format_version = 2;
inline constexpr std::int64_t oldest_state_format_version = 1;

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

// The JSON text of a state, and the state of a text. A text that is not
// JSON, not an object of a version this manager reads, or does not fit the
// records is refused with the reason, naming the member at fault.
[[nodiscard]] std::string encode_state(const StoredState& state);
[[nodiscard]] boost::system::result<StoredState, std::string> decode_state(std::string_view text);

// The journal's first line (with its newline), and the header of that line
// (without it), refused with the reason as decode_state does.
[[nodiscard]] std::string encode_header(const JournalHeader& header);
[[nodiscard]] boost::system::result<JournalHeader, std::string> decode_header(
    std::string_view line);

// One journal line (with its newline), and the record of one line (without
// it), refused with the reason as decode_state does.
[[nodiscard]] std::string encode_record(const JournalRecord& record);
[[nodiscard]] boost::system::result<JournalRecord, std::string> decode_record(
    std::string_view line);
// Applies one record to a state as the call that wrote it did, keeping the
// order of actions and services.
void apply_record(StoredState& state, JournalRecord record);

// Applies a journal's records to a state in turn. It knows where each
// action and service sits, so that a record applies by name without a
// search through the whole state; finish() sorts the state as a snapshot is.
class Replay {
 public:
  explicit Replay(StoredState& state);
  // A "wanted" record of a service that is not set is refused, naming it.
  [[nodiscard]] boost::system::result<void, std::string> apply(JournalRecord record);
  void finish();

 private:
  using Key = std::pair<std::string, std::string>;
  static Key key_of(const kelo_proc_sdk::ServiceConfig& config);

  StoredState& state_;
  std::map<std::string, std::size_t> actions_;
  std::map<Key, std::size_t> services_;
};

}  // namespace kelo_proc_dev
