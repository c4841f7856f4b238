// What the tests of the program's fallible steps look at in an outcome: the
// message of the Stop it holds.
#pragma once

#include "outcome.hpp"

#include <optional>
#include <string>
#include <variant>

namespace kelo_orv::test_support {

// The Stop's message, or nothing when `outcome` holds a value or an error.
template <class T>
std::optional<std::string> stop_message(const Outcome<T>& outcome) {
  if (outcome)
    return std::nullopt;
  const Failure failure = outcome.error();  // a copy: result hands its error out by value
  if (const auto* stop = std::get_if<Stop>(&failure))
    return stop->message;
  return std::nullopt;
}

}  // namespace kelo_orv::test_support
