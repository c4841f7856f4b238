#include <kelo_proc_dev/state_format.hpp>
#include <openrpc/json.hpp>

#include <boost/json/stream_parser.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace kelo_proc_dev {
namespace {

// The JSON object of a text, or why it is not one.
boost::system::result<boost::json::value, std::string> parse_object(std::string_view text) {
  boost::json::stream_parser parser;
  boost::system::error_code ec;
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

// The record of a snapshot's or a journal header's text, of a version this
// manager reads.
template <typename Record>
boost::system::result<Record, std::string> read_versioned(std::string_view text) {
  auto document = parse_object(text);
  if (!document)
    return document.error();
  if (auto version = readable_version(document->as_object()); !version)
    return version.error();
  auto record = openrpc::read_json<Record>(*document);
  if (!record)
    return record.error().message();
  return std::move(*record);
}

// A record's JSON text as one line.
template <typename Record>
std::string line_of(const Record& record) {
  std::string line = openrpc::to_json(record);
  line.push_back('\n');
  return line;
}

}  // namespace

std::string encode_state(const StoredState& state) {
  return line_of(state);
}

boost::system::result<StoredState, std::string> decode_state(std::string_view text) {
  auto state = read_versioned<StoredState>(text);
  if (!state)
    return state;
  // Version 1 had no journal; anything newer names the journal it continues.
  if (state->version > 1 && !state->generation)
    return std::string("generation: missing required member");
  return state;
}

std::string encode_header(const JournalHeader& header) {
  return line_of(header);
}

boost::system::result<JournalHeader, std::string> decode_header(std::string_view line) {
  auto header = read_versioned<JournalHeader>(line);
  // Version 1 kept no journal: such a header was never written by a
  // manager, and what follows it is nothing to replay.
  if (header && header->version < 2)
    return fmt::format("format version {}, which kept no journal", header->version);
  return header;
}

std::string encode_record(const JournalRecord& record) {
  return line_of(record);
}

boost::system::result<JournalRecord, std::string> decode_record(std::string_view line) {
  auto document = parse_object(line);
  if (!document)
    return document.error();
  auto record = openrpc::read_json<JournalRecord>(*document);
  if (!record)
    return record.error().message();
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

void apply_record(StoredState& state, JournalRecord record) {
  Replay replay(state);
  (void)replay.apply(std::move(record));
  replay.finish();
}

Replay::Replay(StoredState& state) : state_(state) {
  for (std::size_t i = 0; i < state_.actions.size(); ++i)
    actions_.emplace(state_.actions[i].spec.name, i);
  for (std::size_t i = 0; i < state_.services.size(); ++i)
    services_.emplace(key_of(state_.services[i].config), i);
}

boost::system::result<void, std::string> Replay::apply(JournalRecord record) {
  if (record.action) {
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

// Sorted as a snapshot is (a stable sort keeps two entries of one name in a
// hand-edited snapshot side by side, for the manager to refuse).
void Replay::finish() {
  std::stable_sort(state_.actions.begin(), state_.actions.end(),
                   [](const auto& a, const auto& b) { return a.spec.name < b.spec.name; });
  std::stable_sort(
      state_.services.begin(), state_.services.end(),
      [](const auto& a, const auto& b) { return key_of(a.config) < key_of(b.config); });
}

Replay::Key Replay::key_of(const kelo_proc_sdk::ServiceConfig& config) {
  return {config.context_name, config.service.name};
}

}  // namespace kelo_proc_dev
