// A Unix socket file with nothing listening on it, as a crashed server
// leaves one behind: bound, then closed. Connecting to it is refused, which
// is what tests of a dead peer and of stale-socket clean-up need.
#pragma once

#include <filesystem>
#include <system_error>

namespace kelo_testing {

// Binds a socket to `path` and closes it. Returns the error of the step that
// failed (a path too long for a socket address is errc::filename_too_long).
[[nodiscard]] std::error_code bind_stale_socket(const std::filesystem::path& path);

}  // namespace kelo_testing
