// Writing to a standard stream in one piece, so that the lines of different
// threads never interleave: the log sink writes each line this way, and the
// programs their other output.
#pragma once

#include <cstdio>
#include <string_view>
#include <system_error>

namespace kelo_log {

// Writes all of `text` to the descriptor, retrying short writes and
// interrupted calls; returns the error of a failed write. The log file
// writes its lines this way.
[[nodiscard]] std::error_code write_all(int fd, std::string_view text);

// Writes `text` to the descriptor of `stream` in one piece while holding the
// stdio lock of `stream`, after flushing whatever stdio holds for it. Retries
// short writes and interrupted calls; returns the error of a failed write.
[[nodiscard]] std::error_code write_whole(std::FILE* stream, std::string_view text);

}  // namespace kelo_log
