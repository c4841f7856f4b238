// What the program registers with the process manager: one service
// "kelo_orv" in the context "core" whose two actions are the backend (the
// "kelo_orv" beside this executable, run without flags) and the web
// interface "kelo_orv_ui" installed beside it. Every value is fixed here;
// the start command builds the registration afresh on every run.
#pragma once

#include "outcome.hpp"
#include <kelo_proc_sdk/environment.hpp>
#include <kelo_proc_sdk/error.hpp>
#include <kelo_proc_sdk/records.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelo_orv {

// The product's one service, as both commands address it.
inline constexpr std::string_view service_name = "kelo_orv";

// A service in the catalogue's own terms: plain texts and lists, where
// empty means "not given". `to_registration` turns it into the records the
// process manager receives.
struct ServiceValues {
  std::string context_name{};
  std::string name{};
  std::string description{};
  std::string status{};
  std::string class_{};
  std::vector<std::string> requires_{};  // services required
  std::vector<std::string> after{};      // services to start after
  bool critical = false;
  std::vector<std::string> action_names{};
  std::vector<kelo_proc_sdk::ActionSpec> actions{};  // in the order of action_names
};

// Appends the action's name to the service's action names and the action to
// its actions, so that both lists keep one order.
[[nodiscard]] ServiceValues add_action(ServiceValues service, kelo_proc_sdk::ActionSpec action);

// Empty texts ("description", "status", "class") and an empty list of action
// names become absent, and so does critical = false; "dependencies" is
// present only when a service list is non-empty, and then holds only the
// non-empty lists. "context_name" and "name" are copied even when empty.
[[nodiscard]] kelo_proc_sdk::ServiceRegistration to_registration(ServiceValues service);

// Returns the program socket directory joined with "{name}.sock", as text,
// reading the environment on every call; or the Stop "HOME must be set"
// when neither KELO_SOCKET_DIR nor HOME is usable.
[[nodiscard]] Outcome<std::string> component_socket_path(
    std::string_view name,
    const kelo_proc_sdk::Environment& environment = kelo_proc_sdk::process_environment);

// Returns the directory of the running executable, as /proc/self/exe names
// it. The error is the operating system's text alone.
[[nodiscard]] kelo_proc_sdk::Result<std::filesystem::path> install_directory();

// Returns the registration for the program installed in `install_dir`, with
// the sockets under the program socket directory of `environment`; or the
// Stop of component_socket_path().
[[nodiscard]] Outcome<kelo_proc_sdk::ServiceRegistration> build_catalogue(
    const std::filesystem::path& install_dir, const kelo_proc_sdk::Environment& environment);

// The same for this process: its install directory and the process
// environment. Fails also with the error of install_directory().
[[nodiscard]] Outcome<kelo_proc_sdk::ServiceRegistration> build_catalogue();

}  // namespace kelo_orv
