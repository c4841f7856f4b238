// The process's standard streams, made safe to use before anything else
// runs. Used by the entry; writing to them is kelo_log::write_whole's.
#pragma once

namespace kelo_orv {

// Ignores SIGPIPE, so that writing to a closed pipe fails instead of ending
// the process, and opens any of the descriptors 0, 1 and 2 that is closed on
// /dev/null, so that no file the program opens later can take their place.
void prepare_standard_streams();

}  // namespace kelo_orv
