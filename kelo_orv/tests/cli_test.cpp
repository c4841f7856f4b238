/*
 * Checks how an argument list becomes either a set of flags or an early exit, and which command
 * the flags then select. The parse yields a variant: Args when the whole line is flags, or a
 * ParseExit whose kind and full text are compared with the expected output. Most cases are table
 * rows run through one helper that supplies the program path, while the tests about the program's
 * name call the functions under test directly. Nothing here starts a process or shares state
 * between tests, so a row can be added without regard to the others.
 */
#include "cli.hpp"

#include "help_text.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kelo_orv {
namespace {

using test_support::help_text;

// Takes the vector by value, so putting the program path in front leaves the case table unchanged
// and a failure message still prints only the row's own arguments.
ParseOutcome parse(std::vector<const char*> arguments) {
  // The last component of this path has to match the default name in usage_error_text, or the
  // exact comparisons of usage errors fail.
  arguments.insert(arguments.begin(), "/usr/local/bin/kelo_orv");
  return parse_command_line(arguments);
}

// Builds the complete message, so a change in wording, blank lines or the final newline fails the
// comparison. The argument is inserted as given; a row whose offender is displayed differently
// must pass the displayed form.
std::string usage_error_text(std::string_view argument, std::string_view name = "kelo_orv") {
  return "error: unexpected argument '" + std::string(argument) +
         "' found\n\nUsage: " + std::string(name) +
         " [OPTIONS]\n\nFor more information, try '--help'.\n";
}

// Args lists start first, then stop. Order and repetition leave no trace: --stop --start gives
// {true, true}, and a second --start still gives {true, false}.
TEST(CommandLine, FlagsSetArgs) {
  struct Case {
    std::vector<const char*> arguments;
    Args args;
  };
  const Case cases[] = {
      {{}, {false, false}},
      {{"--start"}, {true, false}},
      {{"--stop"}, {false, true}},
      {{"--start", "--stop"}, {true, true}},
      {{"--stop", "--start"}, {true, true}},
      {{"--start", "--start"}, {true, false}},
      {{"--stop", "--stop"}, {false, true}},
      // The conventional end of options, with nothing after it.
      {{"--"}, {false, false}},
  };
  for (const Case& c : cases) {
    const ParseOutcome outcome = parse(c.arguments);
    // This must be fatal: std::get on the wrong alternative would throw in the next check. It also
    // ends the test, so rows after a failing one are not tried.
    ASSERT_TRUE(std::holds_alternative<Args>(outcome)) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(std::get<Args>(outcome), c.args) << ::testing::PrintToString(c.arguments);
  }
}

TEST(CommandLine, HelpAndVersionEndTheParse) {
  struct Case {
    std::vector<const char*> arguments;
    ParseExit::Kind kind;
    std::string text;
  };
  // The version text is joined from adjacent literals, so KELO_ORV_VERSION has to expand to a
  // string literal.
  const Case cases[] = {
      {{"--help"}, ParseExit::Kind::help, std::string(help_text)},
      {{"-h"}, ParseExit::Kind::help, std::string(help_text)},
      {{"--start", "-h"}, ParseExit::Kind::help, std::string(help_text)},
      {{"-h", "-h"}, ParseExit::Kind::help, std::string(help_text)},
      {{"--version"}, ParseExit::Kind::version, "kelo_orv " KELO_ORV_VERSION "\n"},
      {{"-V"}, ParseExit::Kind::version, "kelo_orv " KELO_ORV_VERSION "\n"},
      {{"--stop", "-V"}, ParseExit::Kind::version, "kelo_orv " KELO_ORV_VERSION "\n"},
      // Left to right, the first that is not a flag decides, also within a
      // group of short flags and before a usage error further on.
      {{"--help", "--start=yes"}, ParseExit::Kind::help, std::string(help_text)},
      {{"-h", "--bogus"}, ParseExit::Kind::help, std::string(help_text)},
      {{"-hV"}, ParseExit::Kind::help, std::string(help_text)},
      {{"-hx"}, ParseExit::Kind::help, std::string(help_text)},
      {{"-Vh"}, ParseExit::Kind::version, "kelo_orv " KELO_ORV_VERSION "\n"},
      {{"--version", "--help"}, ParseExit::Kind::version, "kelo_orv " KELO_ORV_VERSION "\n"},
      {{"--stop", "-V", "start"}, ParseExit::Kind::version, "kelo_orv " KELO_ORV_VERSION "\n"},
  };
  for (const Case& c : cases) {
    const ParseOutcome outcome = parse(c.arguments);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome))
        << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(std::get<ParseExit>(outcome).kind, c.kind) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(std::get<ParseExit>(outcome).text, c.text) << ::testing::PrintToString(c.arguments);
  }
}

// The offender is the whole argument, even in a group of short flags: -xh is reported as -xh, not
// -x. Position matters too, since -hx reaches h first and is help.
TEST(CommandLine, AnythingElseIsAUsageErrorNamingTheOffender) {
  struct Case {
    std::vector<const char*> arguments;
    std::string offender;
  };
  const Case cases[] = {
      {{"start"}, "start"},
      {{"stop"}, "stop"},
      {{"--bogus"}, "--bogus"},
      {{"-x"}, "-x"},
      {{"-"}, "-"},
      {{"--sta"}, "--sta"},
      {{"--START"}, "--START"},
      // None of the flags takes a value, not even one the parser could read as a boolean.
      {{"--start=yes"}, "--start=yes"},
      {{"--start=true"}, "--start=true"},
      {{"--stop="}, "--stop="},
      {{"--help=no"}, "--help=no"},
      {{"-V=1"}, "-V=1"},
      {{"--start", "extra"}, "extra"},
      {{"one", "two"}, "one"},
      {{"--stop", "--x=1", "start"}, "--x=1"},
      {{"--", "--start"}, "--start"},
      {{"--", "--"}, "--"},        // the second one is an operand
      {{"\xff"}, "\xEF\xBF\xBD"},  // shown as valid UTF-8
      // The first usage error decides, before a later help or version.
      {{"--bogus", "-h"}, "--bogus"},
      {{"start", "--help"}, "start"},
      {{"--start=yes", "-V"}, "--start=yes"},
      {{"--start", "-x", "-h"}, "-x"},
      {{"-xh"}, "-xh"},
      {{"--", "-h"}, "-h"},
  };
  for (const Case& c : cases) {
    const ParseOutcome outcome = parse(c.arguments);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome))
        << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(std::get<ParseExit>(outcome).kind, ParseExit::Kind::usage_error);
    EXPECT_EQ(std::get<ParseExit>(outcome).text, usage_error_text(c.offender))
        << ::testing::PrintToString(c.arguments);
  }
}

// A name without a slash, as in the second half, is used whole. The newlines around the searched
// text make it match a complete line.
TEST(CommandLine, UsageLinesNameTheProgramAsInvoked) {
  const std::vector<const char*> help = {"./build/bin/orv", "--help"};
  const auto help_outcome = std::get<ParseExit>(parse_command_line(help));
  EXPECT_NE(help_outcome.text.find("\nUsage: orv [OPTIONS]\n"), std::string::npos);

  const std::vector<const char*> wrong = {"orv", "start"};
  EXPECT_EQ(std::get<ParseExit>(parse_command_line(wrong)).text, usage_error_text("start", "orv"));
}

// An empty last component, from an empty string or a trailing slash, falls back to kelo_orv.
TEST(CommandLine, ProgramNameIsTheLastPathComponent) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/usr/local/bin/kelo_orv", "kelo_orv"},
      {"kelo_orv", "kelo_orv"},
      {"../x/orv", "orv"},
      {"", "kelo_orv"},
      {"/usr/bin/", "kelo_orv"},
  };
  for (const auto& [argv0, name] : cases)
    EXPECT_EQ(program_name(argv0), name) << argv0;
}

// The parser keeps both flags when both are given, so precedence is settled here: {true, true}
// gives start, and neither flag gives backend.
TEST(CommandLine, StartIsChosenBeforeStop) {
  EXPECT_EQ(choose_command({false, false}), Command::backend);
  EXPECT_EQ(choose_command({true, false}), Command::start);
  EXPECT_EQ(choose_command({false, true}), Command::stop);
  EXPECT_EQ(choose_command({true, true}), Command::start);
}

}  // namespace
}  // namespace kelo_orv
