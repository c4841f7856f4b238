/*
 * Copies a process variable into an owned string, treating invalid UTF-8 the same as an unset
 * variable: nullopt.
 */
#include <kelo_proc_sdk/environment.hpp>
#include <openrpc/utf8.hpp>

#include <cstdlib>

namespace kelo_proc_sdk {

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr)
    return std::nullopt;
  std::string text(value);
  if (openrpc::utf8::first_invalid(text))
    return std::nullopt;
  return text;
}

}  // namespace kelo_proc_sdk
