#include "socket_dir.hpp"

#include <kelo_proc_sdk/discovery.hpp>

namespace kelo_orv {

Outcome<std::filesystem::path> program_socket_dir(const kelo_proc_sdk::Environment& environment) {
  auto dir = kelo_proc_sdk::program_socket_dir(environment, "kelo_orv");
  if (!dir)
    return Stop{"HOME must be set"};
  // In place: a path would otherwise convert to the failure's text.
  return Outcome<std::filesystem::path>(boost::system::in_place_value, std::move(*dir));
}

}  // namespace kelo_orv
