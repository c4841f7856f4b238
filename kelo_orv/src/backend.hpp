// The backend mode: what the program does when run without a command. A
// placeholder that prepares its socket directory, clears a stale socket
// file, announces itself and waits for SIGINT.
#pragma once

#include "outcome.hpp"
#include <kelo_proc_sdk/error.hpp>

#include <boost/asio/awaitable.hpp>

#include <filesystem>

namespace kelo_orv {

// Creates `directory` and every missing directory above it, each with the
// mode 0777 less the umask; one that exists (through links) is fine. A
// failure is the error of the mkdir that failed: "File exists (os error 17)"
// where a file stands in the way.
[[nodiscard]] kelo_proc_sdk::Result<> make_directories(const std::filesystem::path& directory);

// Removes whatever exists at `socket_path`. Existence is tested through
// symbolic links, but the name itself is removed: a link goes and its target
// stays, and a dangling link is left alone. A directory there is an error.
[[nodiscard]] kelo_proc_sdk::Result<> remove_stale_socket(const std::filesystem::path& socket_path);

// Blocks SIGINT in the calling thread, and so in every thread it starts
// after: the entry calls it for the backend mode before the runtime starts,
// and run_backend reads SIGINT from a descriptor. The signal then never
// interrupts the mode's orderly end, however often it comes.
void block_interrupts();

// Runs the backend mode until SIGINT. Its errors are the operating system's
// text alone; without a program socket directory it returns the Stop "HOME
// must be set" before any log line, and a second run in one process the
// Stop of init_logging().
[[nodiscard]] boost::asio::awaitable<Outcome<>> run_backend();

}  // namespace kelo_orv
