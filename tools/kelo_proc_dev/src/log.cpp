#include <kelo_log/logger.hpp>
#include <kelo_proc_dev/log.hpp>
#include <kelo_proc_sdk/environment.hpp>
#include <openrpc/printable.hpp>

#include <spdlog/spdlog.h>

#include <string>

namespace kelo_proc_dev {

void init_logging(spdlog::level::level_enum level) {
  const std::string target(log_target);
  // Names, paths and texts in a message came from clients: escaped once for
  // every line, so that one event is one line without colour or cursor moves
  // that a client chose.
  spdlog::set_default_logger(kelo_log::make_logger(
      target, level, kelo_log::colour_enabled(kelo_proc_sdk::process_environment("NO_COLOR")),
      kelo_log::standard_output_writer(target), openrpc::escape_controls));
}

}  // namespace kelo_proc_dev
