/*
 * Checks how the program's registration for the process manager is built, from plain values up to
 * the finished parameters. build_catalogue joins an install directory with an environment and
 * gives either a ServiceRegistration or a stop that carries a message. The same registration type
 * comes out of to_registration, which turns ServiceValues into a definition, with add_action
 * filling in the actions beforehand. Results are compared as JSON text or field by field.
 * Environments are passed in as maps, so the variables of the test process play no part in these
 * cases.
 */
#include "catalogue.hpp"

#include "registration_json.hpp"
#include "stop_message.hpp"
#include <kelo_testing/environment.hpp>
#include <openrpc/json.hpp>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kelo_orv {
namespace {

using kelo_proc_sdk::ActionSetInput;
using kelo_proc_sdk::ServiceConfig;
using kelo_proc_sdk::ServiceRegistration;
using kelo_proc_sdk::ServiceSetInput;
using kelo_testing::environment_of;
using openrpc::to_json;

// The params that register_and_start sends for a registration, in order.
std::vector<std::string> params_sent(const ServiceRegistration& registration) {
  // One entry for each action in registration order, then one for the service. With two actions
  // the result has three entries, and a swapped pair makes the comparison fail.
  std::vector<std::string> params;
  for (const auto& spec : registration.actions)
    params.push_back(to_json(ActionSetInput{spec, std::nullopt}));
  // The service goes last, after the actions that its definition names.
  params.push_back(
      to_json(ServiceSetInput{ServiceConfig{registration.context_name, registration.service}}));
  return params;
}

TEST(Catalogue, RegistersBothActionsAndTheServiceWithEveryValue) {
  // HOME is left out on purpose: KELO_SOCKET_DIR alone is enough to build a catalogue.
  const auto built =
      build_catalogue("/opt/app/bin", environment_of({{"KELO_SOCKET_DIR", "/run/s"}}));
  ASSERT_TRUE(built);
  const ServiceRegistration& registration = *built;

  EXPECT_EQ(params_sent(registration), test_support::registration_params("/opt/app/bin"));
}

TEST(Catalogue, ScriptsAndSocketsFollowTheInstallDirectoryAndTheEnvironment) {
  struct Case {
    const char* install_dir;
    std::map<std::string, std::string> environment;
    const char* backend_script;
    const char* web_interface_script;
    const char* backend_socket;
    const char* web_interface_socket;
  };
  // Each row gives the inputs and then the four paths expected from them. The last row has two
  // invalid bytes in the directory name and expects two replacement characters, one for each byte.
  const Case cases[] = {
      {"/opt/app/bin",
       {{"HOME", "/home/u"}},
       "/opt/app/bin/kelo_orv",
       "/opt/app/bin/kelo_orv_ui",
       "/home/u/kelo/var/sockets/kelo_orv/rpc.sock",
       "/home/u/kelo/var/sockets/kelo_orv/ui.sock"},
      // KELO_SOCKET_DIR wins over HOME, and a trailing slash is not doubled.
      {"/usr/bin",
       {{"HOME", "/home/u"}, {"KELO_SOCKET_DIR", "/run/s/"}},
       "/usr/bin/kelo_orv",
       "/usr/bin/kelo_orv_ui",
       "/run/s/kelo_orv/rpc.sock",
       "/run/s/kelo_orv/ui.sock"},
      // Installed at the root, and an empty socket directory (relative sockets).
      {"/",
       {{"KELO_SOCKET_DIR", ""}},
       "/kelo_orv",
       "/kelo_orv_ui",
       "kelo_orv/rpc.sock",
       "kelo_orv/ui.sock"},
      // A directory name that is not UTF-8 reaches the peer with U+FFFD in its place.
      {"/opt/\xff\xfe/bin",
       {{"KELO_SOCKET_DIR", "/run/s"}},
       "/opt/\uFFFD\uFFFD/bin/kelo_orv",
       "/opt/\uFFFD\uFFFD/bin/kelo_orv_ui",
       "/run/s/kelo_orv/rpc.sock",
       "/run/s/kelo_orv/ui.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.install_dir);
    const auto built = build_catalogue(c.install_dir, environment_of(c.environment));
    ASSERT_TRUE(built);
    const ServiceRegistration& registration = *built;
    // A wrong count must end the test here, because the next lines index both elements.
    ASSERT_EQ(registration.actions.size(), 2u);
    const auto& backend = registration.actions[0];
    const auto& web_interface = registration.actions[1];
    EXPECT_EQ(backend.script, c.backend_script);
    EXPECT_EQ(web_interface.script, c.web_interface_script);
    // Both actions are held to the same rule: the socket in kill_other and the socket in the
    // health check are one path. If they differed, the check would look at another socket than the
    // one used to find a running instance.
    for (const auto& [spec, socket] : {std::pair{&backend, c.backend_socket},
                                       std::pair{&web_interface, c.web_interface_socket}}) {
      // These are optionals that are dereferenced below, so an absent one has to end the test
      // first.
      ASSERT_TRUE(spec->kill_other && spec->kill_other->socket && spec->health_checks);
      // Comparing the whole list also proves that no second socket is named.
      EXPECT_EQ(*spec->kill_other->socket, kelo_proc_sdk::StringList{socket});
      ASSERT_EQ(spec->health_checks->size(), 1u);
      EXPECT_EQ(spec->health_checks->front().openrpc_socket, socket);
    }
  }
}

TEST(Catalogue, ComponentSocketPathNamesTheSocketInTheProgramSocketDirectory) {
  const auto environment = environment_of({{"KELO_SOCKET_DIR", "/run/s"}});
  // A failed lookup becomes "(stopped)", which equals none of the expected paths and so shows up
  // as an ordinary mismatch.
  const auto socket_path = [&](std::string_view name) {
    auto path = component_socket_path(name, environment);
    return path ? *path : std::string("(stopped)");
  };
  EXPECT_EQ(socket_path("rpc"), "/run/s/kelo_orv/rpc.sock");
  EXPECT_EQ(socket_path("ui"), "/run/s/kelo_orv/ui.sock");
  // The name is put into the path as it is, with the space neither escaped nor replaced.
  EXPECT_EQ(socket_path("x y"), "/run/s/kelo_orv/x y.sock");
}

TEST(Catalogue, WithoutASocketDirectoryTheCatalogueIsTheStop) {
  EXPECT_EQ(test_support::stop_message(build_catalogue("/opt/app/bin", environment_of({}))),
            "HOME must be set");
}

TEST(Catalogue, InstallDirectoryIsTheDirectoryOfTheRunningExecutable) {
  auto dir = install_directory();
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(*dir, std::filesystem::path(KELO_TEST_EXECUTABLE_DIR));
}

TEST(ServiceValues, BecomeTheServiceDefinitionWithEmptyValuesAbsent) {
  struct Case {
    const char* what;
    ServiceValues values;
    const char* context_name;
    const char* definition;
  };
  // The definitions are compared as exact text, so the keys must come out in alphabetical order.
  // Empty texts, empty lists and a false critical leave no key behind, while name stays even when
  // empty. The dependencies object appears as soon as one of its two lists has an entry, and a
  // list keeps its given order: "net" stays before "db".
  const Case cases[] = {
      {"nothing given: only the name, even when empty", ServiceValues{}, "", R"({"name":""})"},
      {"texts given",
       ServiceValues{.context_name = "c",
                     .name = "svc",
                     .description = "d",
                     .status = "start",
                     .class_ = "user"},
       "c", R"({"class":"user","description":"d","name":"svc","status":"start"})"},
      {"critical", ServiceValues{.name = "svc", .critical = true}, "",
       R"({"critical":true,"name":"svc"})"},
      {"required services only", ServiceValues{.name = "svc", .requires_ = {"db"}}, "",
       R"({"dependencies":{"requires":["db"]},"name":"svc"})"},
      {"services to start after only", ServiceValues{.name = "svc", .after = {"net", "db"}}, "",
       R"({"dependencies":{"after":["net","db"]},"name":"svc"})"},
      {"both service lists", ServiceValues{.name = "svc", .requires_ = {"db"}, .after = {"net"}},
       "", R"({"dependencies":{"after":["net"],"requires":["db"]},"name":"svc"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ServiceRegistration registration = to_registration(c.values);
    EXPECT_EQ(registration.context_name, c.context_name);
    EXPECT_EQ(to_json(registration.service), c.definition);
    EXPECT_TRUE(registration.actions.empty());
  }
}

TEST(ServiceValues, AddedActionsKeepOneOrderInTheNamesAndTheActions) {
  // Builds an equal spec on every call, so the expected values below don't depend on the ones that
  // were handed over.
  auto action = [](const char* name) {
    kelo_proc_sdk::ActionSpec spec;
    spec.name = name;
    spec.script = std::string("/bin/") + name;
    return spec;
  };
  ServiceValues values{.name = "svc"};
  // add_action takes the values over and returns them extended, so the result must be assigned
  // back. The names b, a, c are not in alphabetical order, which would reveal any sorting.
  values = add_action(std::move(values), action("b"));
  values = add_action(std::move(values), action("a"));
  values = add_action(std::move(values), action("c"));

  const ServiceRegistration registration = to_registration(std::move(values));
  // The names in the definition and the specs in the registration must line up: position 0 is "b"
  // in both.
  EXPECT_EQ(to_json(registration.service), R"({"actions":["b","a","c"],"name":"svc"})");
  ASSERT_EQ(registration.actions.size(), 3u);
  EXPECT_EQ(registration.actions[0], action("b"));
  EXPECT_EQ(registration.actions[1], action("a"));
  EXPECT_EQ(registration.actions[2], action("c"));
}

}  // namespace
}  // namespace kelo_orv
