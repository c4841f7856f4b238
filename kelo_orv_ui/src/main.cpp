// kelo_orv_ui: the placeholder of the product's web interface. It logs that
// it runs and waits for SIGTERM or SIGINT, then ends with status 0, so that
// the process manager has a real second program to start and stop.
#include <kelo_log/logger.hpp>

#include <CLI/CLI.hpp>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

constexpr const char* description =
    "kelo_orv_ui — placeholder web interface of kelo_orv\n"
    "\n"
    "Started by the process manager, without arguments, beside the backend.\n"
    "Logs that it runs on standard output, serves nothing, and exits 0 on\n"
    "SIGTERM or SIGINT.";

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{description, "kelo_orv_ui"};
  app.set_version_flag("-V,--version", "kelo_orv_ui " KELO_ORV_VERSION, "Print version");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version are success; a usage error ends with 2, as in the other programs.
    return app.exit(e) == 0 ? 0 : 2;
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Blocked, then taken synchronously: no handler, no race with delivery.
  if (sigprocmask(SIG_BLOCK, &stop_signals, nullptr) != 0)
    return EXIT_FAILURE;
  // Its output goes to a log file of the process manager, never coloured.
  const std::string target = "kelo_orv_ui";
  const auto log = kelo_log::make_logger(target, spdlog::level::info, false,
                                         kelo_log::standard_output_writer(target));
  log->info("kelo_orv_ui — placeholder web interface (not yet implemented), pid {}",
            static_cast<long>(::getpid()));
  int signal = 0;
  if (sigwait(&stop_signals, &signal) != 0)
    return EXIT_FAILURE;
  log->info("kelo_orv_ui stopped");
  return EXIT_SUCCESS;
}
