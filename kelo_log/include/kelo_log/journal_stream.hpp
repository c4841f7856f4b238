// Whether a program's output is read by the systemd journal. The service
// manager connects a service's standard output to the journal and names that
// stream in JOURNAL_STREAM as "<device>:<inode>"; only a descriptor that is
// still that very file writes the journal's form of line (line.hpp), so that
// output redirected elsewhere (a unit's shell running `cmd >file`, a child
// that inherited the variable) keeps the usual form.
#pragma once

#include <optional>
#include <string>

namespace kelo_log {

// True when `journal_stream` (the value of JOURNAL_STREAM, nothing when it is
// unset) names the device and inode of the open file `fd`.
[[nodiscard]] bool is_journal_stream(const std::optional<std::string>& journal_stream, int fd);

}  // namespace kelo_log
