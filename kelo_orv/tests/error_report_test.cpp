/*
 * Fixes the exact layout of error text, including indents, blank lines and the final newline, with
 * one table for errors and their causes and one test for the choice between a Stop's bare message
 * and a full report.
 */
#include "error_report.hpp"

#include <gtest/gtest.h>

namespace kelo_orv {
namespace {

TEST(ErrorReport, LaysOutMessageAndCauses) {
  struct Case {
    const char* name;
    kelo_proc_sdk::Error error;
    std::string report;
  };
  // The index is right-aligned to five columns and followed by a colon and a space, so cause text
  // starts after seven characters: "    0: " and "   10: " are equally wide. That is why later
  // lines of a numbered cause are indented by seven, but those of a single cause by four.
  const Case cases[] = {
      {"no causes",
       {"service_stop failed for kelo_orv: boom", {}},
       "Error: service_stop failed for kelo_orv: boom\n"},
      {"one cause indented by four", {"top", {"below"}}, "Error: top\n\nCaused by:\n    below\n"},
      {"two or more numbered from zero",
       {"top", {"first", "second", "third"}},
       "Error: top\n\nCaused by:\n    0: first\n    1: second\n    2: third\n"},
      {"index right-aligned in five columns",
       {"top", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}},
       "Error: top\n\nCaused by:\n    0: a\n    1: b\n    2: c\n    3: d\n    4: e\n    5: f\n"
       "    6: g\n    7: h\n    8: i\n    9: j\n   10: k\n"},
      {"multi-line message kept as it is",
       {"line one\nline two", {}},
       "Error: line one\nline two\n"},
      {"multi-line single cause continues at four",
       {"top", {"one\ntwo\nthree"}},
       "Error: top\n\nCaused by:\n    one\n    two\n    three\n"},
      {"multi-line numbered cause continues at seven",
       {"top", {"one\ntwo", "next"}},
       "Error: top\n\nCaused by:\n    0: one\n       two\n    1: next\n"},
      {"blank line inside a cause carries no indent",
       {"top", {"one\n\nthree"}},
       "Error: top\n\nCaused by:\n    one\n\n    three\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_error_report(c.error), c.report) << c.name;
  }
}

TEST(ErrorReport, AStopIsItsMessageAloneAndAnErrorItsReport) {
  EXPECT_EQ(format_failure(Stop{"HOME must be set"}), "HOME must be set\n");
  EXPECT_EQ(format_failure(kelo_proc_sdk::Error{"top", {"below"}}),
            "Error: top\n\nCaused by:\n    below\n");
}

}  // namespace
}  // namespace kelo_orv
