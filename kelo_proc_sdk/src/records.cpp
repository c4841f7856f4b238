/*
 * Returns the given action spec with one environment variable added or replaced.
 */
#include <kelo_proc_sdk/records.hpp>

#include <utility>

namespace kelo_proc_sdk {

ActionSpec set_env(ActionSpec spec, std::string name, std::string value) {
  if (!spec.env)
    spec.env.emplace();
  spec.env->insert_or_assign(std::move(name), std::move(value));
  return spec;
}

}  // namespace kelo_proc_sdk
