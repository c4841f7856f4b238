/*
 * Passes text to stdout as given and ignores the write's result.
 */
#include <kelo_log/stream.hpp>
#include <kelo_proc_sdk/output.hpp>

#include <cstdio>

namespace kelo_proc_sdk {

void write_stdout_line(std::string_view line) {
  (void)kelo_log::write_whole(stdout, line);
}

}  // namespace kelo_proc_sdk
