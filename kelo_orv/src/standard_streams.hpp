// The process's standard streams: made safe to use before anything else runs,
// and written in whole pieces so that lines of different threads never
// interleave (through kelo_log, whose sink writes the same way). Used by the
// entry and the commands.
#pragma once

#include <string_view>
#include <system_error>

namespace kelo_orv {

// Ignores SIGPIPE, so that writing to a closed pipe fails instead of ending
// the process, and opens any of the descriptors 0, 1 and 2 that is closed on
// /dev/null, so that no file the program opens later can take their place.
void prepare_standard_streams();

// Writes `text` to standard output in one piece while holding the stdio lock
// of stdout, after flushing whatever stdio holds for it. Retries short writes
// and interrupted calls; returns the error of a failed write.
[[nodiscard]] std::error_code write_stdout(std::string_view text);

// The same for standard error.
[[nodiscard]] std::error_code write_stderr(std::string_view text);

}  // namespace kelo_orv
