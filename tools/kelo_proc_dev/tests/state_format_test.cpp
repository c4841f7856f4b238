// The stored state as text: snapshots and journal lines read back as they
// were written, and refused texts name the reason and the member at fault.
#include "state_support.hpp"
#include <kelo_proc_dev/state_format.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace kelo_proc_dev {
namespace {

using test_support::service_named;
using test_support::spec_of;

// Takes stored states and journal records through their text form and back, and checks the exact
// wording of each refusal. The round trips build a value, encode it, decode the text and encode
// the result again, so that equal text stands for equal content. The refusals run from tables that
// pair a text with its full reason, compared as a whole string. No test touches a file or shares
// state with another.
TEST(StateText, RefusedTextsNameTheReason) {
  StoredState state;
  state.actions.push_back({spec_of("a", "/bin/true"), std::nullopt});
  const std::string valid = encode_state(state);
  struct Case {
    std::string text;
    std::string reason;
  };
  // The byte numbers count from zero: in "{} trailing" the object takes bytes 0 and 1, the space
  // is byte 2, and the extra data starts at byte 3 of 11. The version is judged before the other
  // members: version 0 is refused for its number although "generation" is missing too. Version 2
  // needs "generation", while version 1 without it gets as far as the missing "actions".
  const Case cases[] = {
      {valid.substr(0, valid.size() / 2),
       fmt::format("not valid JSON (incomplete JSON at byte {} of {})", valid.size() / 2,
                   valid.size() / 2)},
      {"", "not valid JSON (incomplete JSON at byte 0 of 0)"},
      {"{} trailing", "not valid JSON (extra data at byte 3 of 11)"},
      {"[]", "not a JSON object"},
      {R"({"actions":[],"services":[]})", R"(no integer "version" member)"},
      {R"({"version":"1","actions":[],"services":[]})", R"(no integer "version" member)"},
      {R"({"version":3,"generation":1,"actions":[],"services":[]})",
       "format version 3; this kelo_proc_dev reads versions 1 to 2"},
      {R"({"version":0,"actions":[],"services":[]})",
       "format version 0; this kelo_proc_dev reads versions 1 to 2"},
      {R"({"version":2,"actions":[],"services":[]})", "generation: missing required member"},
      {R"({"version":1,"services":[]})", "actions: missing required member"},
      {R"({"version":1,"actions":[{"spec":{"name":"a"}}],"services":[]})",
       "actions[0].spec.script: missing required member"},
      {R"({"version":1,"actions":[],"services":[{"config":{"context_name":"c","service":{"name":1}}}]})",
       "services[0].config.service.name: expected a string, got an integer"},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_state(c.text);
    // Stops the test here on a success, since the next line reads the error that only a refused
    // text has.
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error(), c.reason) << c.text;
  }
}

TEST(StateText, WhatIsWrittenReadsBackAsItWas) {
  StoredState state;
  state.generation = 3;
  kelo_proc_sdk::ActionSpec spec = spec_of("a", "/bin/sleep");
  // The line feed inside the value must come out escaped, or the one-line check below would fail.
  spec.env = kelo_proc_sdk::StringMap{{"B", "2"}, {"A", "line\nfeed — é"}};
  spec.stop_timeout_ms = -1;
  state.actions.push_back({spec, std::nullopt});
  kelo_proc_sdk::ServiceDefinition service = service_named("svc");
  service.actions = kelo_proc_sdk::StringList{"a"};
  state.services.push_back({{"core", service}, std::string(wanted_started)});
  state.services.push_back({{"", service_named("never")}, std::nullopt});
  const auto text = encode_state(state);
  EXPECT_EQ(text.back(), '\n');
  // The first line feed found is also the last byte, so there is no other before it.
  EXPECT_EQ(text.find('\n'), text.size() - 1);  // one line
  const auto decoded = decode_state(text);
  ASSERT_TRUE(decoded) << decoded.error();
  // Also covers what the checks below don't compare one by one, such as the generation and the
  // service configs.
  EXPECT_EQ(encode_state(*decoded), text);
  EXPECT_EQ(decoded->actions, state.actions);
  ASSERT_EQ(decoded->services.size(), 2u);
  EXPECT_EQ(decoded->services[0].wanted, "started");
  EXPECT_FALSE(decoded->services[1].wanted);
}

TEST(JournalText, RecordsReadBackAndOnlyOneChangeALineIsAccepted) {
  JournalRecord action;
  action.action.emplace();
  action.action->spec = spec_of("a", "/bin/a — é\n");
  JournalRecord service;
  service.service = kelo_proc_sdk::ServiceConfig{"core", service_named("svc")};
  JournalRecord wanted;
  wanted.wanted = WantedChange{"core", "svc", std::string(wanted_stopped)};
  // Each of the three records sets a different one of the members, as a line may hold just one
  // change.
  for (const auto& record : {action, service, wanted}) {
    const auto line = encode_record(record);
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;  // one line
    // decode_record gets the line without its line feed, which encode_record adds.
    const auto decoded = decode_record(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(encode_record(*decoded), line);
  }
  struct Case {
    std::string line;
    std::string reason;
  };
  // None and two of the members give the same reason. The last text is cut right after the colon,
  // its tenth byte, hence "byte 10 of 10".
  const Case cases[] = {
      {"{}", R"(not exactly one of "action", "service" and "wanted")"},
      {R"({"action":{"spec":{"name":"a","script":"/bin/a"}},"wanted":{"context":"","name":"s","wanted":"started"}})",
       R"(not exactly one of "action", "service" and "wanted")"},
      {R"({"wanted":{"context":"","name":"s","wanted":"running"}})",
       R"(wanted.wanted: must be "started" or "stopped", not "running")"},
      {R"({"action":{"spec":{"name":"a"}}})", "action.spec.script: missing required member"},
      {R"({"action":)", "not valid JSON (incomplete JSON at byte 10 of 10)"},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_record(c.line);
    ASSERT_FALSE(decoded) << c.line;
    EXPECT_EQ(decoded.error(), c.reason) << c.line;
  }
}

}  // namespace
}  // namespace kelo_proc_dev
