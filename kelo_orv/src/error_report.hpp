// What the entry writes to standard error when a command fails: for an
// error the report, "Error: " and the message, then the causes under
// "Caused by:"; for a stop its message alone.
#pragma once

#include "outcome.hpp"
#include <kelo_proc_sdk/error.hpp>

#include <string>

namespace kelo_orv {

// The whole report, ending in a newline. One cause is indented by four
// spaces; two or more are numbered from 0 with the index right-aligned in
// five columns. Further lines of a cause line up under its first line.
[[nodiscard]] std::string format_error_report(const kelo_proc_sdk::Error& error);

// The report of an error, or the message of a stop followed by a newline.
[[nodiscard]] std::string format_failure(const Failure& failure);

}  // namespace kelo_orv
