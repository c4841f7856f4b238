// The process entry: prepares the standard streams, parses the command line,
// runs the chosen path on the runtime and turns its outcome into the error
// report and the exit status.
#pragma once

namespace kelo_orv {

[[nodiscard]] int run_main(int argc, char** argv);

}  // namespace kelo_orv
