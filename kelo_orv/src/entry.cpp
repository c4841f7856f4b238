#include "entry.hpp"

#include <fmt/format.h>

namespace kelo_orv {

int run_main(int /*argc*/, char** /*argv*/) {
  fmt::print("kelo_orv {}\n", KELO_ORV_VERSION);
  return 0;
}

}  // namespace kelo_orv
