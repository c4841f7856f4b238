// The error report that the entry writes to standard error when a path
// fails: "Error: " and the message, then the causes under "Caused by:".
#pragma once

#include <kelo_proc_sdk/error.hpp>

#include <string>

namespace kelo_orv {

// The whole report, ending in a newline. One cause is indented by four
// spaces; two or more are numbered from 0 with the index right-aligned in
// five columns. Further lines of a cause line up under its first line.
[[nodiscard]] std::string format_error_report(const kelo_proc_sdk::Error& error);

}  // namespace kelo_orv
