// Where the sequences put their progress lines: a sink that receives each
// line whole, standard output unless the caller (a test, a program with its
// own output) hands in another.
#pragma once

#include <functional>
#include <string_view>

namespace kelo_proc_sdk {

// Receives each progress line whole, line feed included.
using OutputLine = std::function<void(std::string_view line)>;

// Writes `line` to standard output in one piece, after whatever stdio holds
// for it, so that lines of different threads never interleave. Returns
// nothing: when standard output is gone there is nothing sensible left to
// do, and the outcome of the sequence stands either way.
void write_stdout_line(std::string_view line);

}  // namespace kelo_proc_sdk
