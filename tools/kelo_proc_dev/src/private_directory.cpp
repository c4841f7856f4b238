#include <kelo_proc_dev/private_directory.hpp>

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace kelo_proc_dev {

// Creates each missing level from the top down with owner-only access; an existing one passes with
// its mode unchanged, and a failure leaves the levels already made.
boost::system::result<void, std::string> make_private_directories(
    const std::filesystem::path& directory) {
  if (directory.empty())
    return {};
  std::filesystem::path partial;
  for (const auto& piece : directory) {
    partial /= piece;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      const int error = errno;
      return fmt::format("cannot create {}: {}", partial.string(), std::strerror(error));
    }
  }
  return {};
}

}  // namespace kelo_proc_dev
