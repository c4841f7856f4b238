// The directories the manager makes for itself (the socket's, the action
// logs'): missing ones are created for their owner alone. The listener and
// the server use it.
#pragma once

#include <boost/system/result.hpp>

#include <filesystem>
#include <string>

namespace kelo_proc_dev {

// Creates each missing directory along the path with mode 0700; one that
// exists is left as it is. The error names the directory that could not be
// made and why.
[[nodiscard]] boost::system::result<void, std::string> make_private_directories(
    const std::filesystem::path& directory);

}  // namespace kelo_proc_dev
