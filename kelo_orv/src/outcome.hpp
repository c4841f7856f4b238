// What a command of the program ends with: success, an error for the error
// report, or a stop, a condition under which the program cannot go on at all
// ("HOME must be set"). Both failures travel up as values to the entry, which
// alone ends the process, after the runtime is down.
#pragma once

#include <kelo_proc_sdk/error.hpp>

#include <boost/system/result.hpp>

#include <string>
#include <variant>

namespace kelo_orv {

// Printed bare on standard error, without "Error: ", and the exit status is 1.
struct Stop {
  std::string message;
};

using Failure = std::variant<kelo_proc_sdk::Error, Stop>;

template <class T = void>
using Outcome = boost::system::result<T, Failure>;

}  // namespace kelo_orv
