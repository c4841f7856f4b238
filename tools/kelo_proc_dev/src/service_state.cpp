/*
 * Maps each service state to the lower-case word that stands for it in text.
 */
#include <kelo_proc_dev/service_state.hpp>

namespace kelo_proc_dev {

std::string_view state_word(ServiceState state) {
  switch (state) {
    case ServiceState::created:
      return "created";
    case ServiceState::starting:
      return "starting";
    case ServiceState::running:
      return "running";
    case ServiceState::degraded:
      return "degraded";
    case ServiceState::stopping:
      return "stopping";
    case ServiceState::exited:
      return "exited";
    case ServiceState::failed:
      return "failed";
  }
  // The switch has no default, so a value matching no case reads as failed.
  return "failed";
}

}  // namespace kelo_proc_dev
