#include "cli.hpp"

#include <openrpc/utf8.hpp>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace kelo_orv {
namespace {

constexpr std::string_view options_terminator = "--";

std::string usage_line(std::string_view name) {
  return fmt::format("Usage: {} [OPTIONS]\n", name);
}

// Help in the layout users of this program know: about text, usage line and
// one aligned row per option, short form first when there is one.
class HelpFormatter final : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode) const override {
    struct Row {
      std::string shorts;
      std::string longs;
      std::string description;
    };
    std::vector<Row> rows;
    std::size_t long_width = 0;
    for (const CLI::Option* option : app->get_options()) {
      Row row;
      for (const std::string& s : option->get_snames())
        row.shorts += fmt::format("-{}, ", s);
      for (const std::string& l : option->get_lnames()) {
        row.longs += fmt::format("{}--{}", row.longs.empty() ? "" : ", ", l);
      }
      row.description = option->get_description();
      long_width = std::max(long_width, row.longs.size());
      rows.push_back(std::move(row));
    }

    std::string out = fmt::format("{}\n\n{}\nOptions:\n", about_text, usage_line(name));
    for (const Row& row : rows) {
      fmt::format_to(std::back_inserter(out), "  {:>4}{:<{}}  {}\n", row.shorts, row.longs,
                     long_width, row.description);
    }
    return out;
  }
};

// None of the options takes a value, so "--start=yes", "--start=" or "-V=1"
// are refused as a whole, also where the parser would read the value as a
// boolean or act on the flag before looking at the value.
std::optional<std::string_view> first_with_attached_value(std::span<const char* const> arguments) {
  for (const char* raw : arguments.subspan(1)) {
    const std::string_view argument(raw);
    if (argument == options_terminator)
      break;
    if (argument.size() > 1 && argument.front() == '-' && argument.find('=') != argument.npos) {
      return argument;
    }
  }
  return std::nullopt;
}

// The first argument, in command-line order, that the parser left over.
std::optional<std::string_view> first_left_over(std::span<const char* const> arguments,
                                                const std::vector<std::string>& left_over) {
  bool after_terminator = false;
  for (const char* raw : arguments.subspan(1)) {
    const std::string_view argument(raw);
    if (!after_terminator && argument == options_terminator) {
      after_terminator = true;
      continue;
    }
    if (std::find(left_over.begin(), left_over.end(), argument) != left_over.end())
      return argument;
  }
  return std::nullopt;
}

ParseExit usage_error(std::string_view problem, std::string_view name) {
  return {ParseExit::Kind::usage_error,
          fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", problem,
                      usage_line(name))};
}

ParseExit unexpected_argument(std::string_view argument, std::string_view name) {
  return usage_error(
      fmt::format("unexpected argument '{}' found", openrpc::utf8::decode_lossy(argument)), name);
}

}  // namespace

std::string program_name(std::string_view argv0) {
  const std::size_t slash = argv0.rfind('/');
  const std::string_view last = slash == argv0.npos ? argv0 : argv0.substr(slash + 1);
  return std::string(last.empty() ? command_name : last);
}

ParseOutcome parse_command_line(std::span<const char* const> arguments) {
  const std::string name = program_name(arguments.empty() ? "" : arguments.front());
  Args args;

  CLI::App app{std::string(about_text), name};
  app.formatter(std::make_shared<HelpFormatter>());
  // The help flag is set after the two commands so that it is listed after them.
  app.set_help_flag();
  app.add_flag("--start", args.start,
               "Register all components with kelo_proc and start them (idempotent)")
      ->disable_flag_override();
  app.add_flag("--stop", args.stop, "Stop all components via kelo_proc")->disable_flag_override();
  app.set_help_flag("-h,--help", "Print help")->disable_flag_override();
  app.set_version_flag("-V,--version", fmt::format("{} {}", command_name, program_version),
                       "Print version")
      ->disable_flag_override();

  if (arguments.empty())
    return args;
  if (auto argument = first_with_attached_value(arguments)) {
    return unexpected_argument(*argument, name);
  }
  try {
    app.parse(static_cast<int>(arguments.size()), arguments.data());
  } catch (const CLI::CallForHelp&) {
    return ParseExit{ParseExit::Kind::help, app.help()};
  } catch (const CLI::CallForVersion& version_request) {
    return ParseExit{ParseExit::Kind::version, fmt::format("{}\n", version_request.what())};
  } catch (const CLI::ParseError& error) {
    if (auto argument = first_left_over(arguments, app.remaining())) {
      return unexpected_argument(*argument, name);
    }
    return usage_error(error.what(), name);
  }
  return args;
}

Path choose_path(const Args& args) {
  if (args.start)
    return Path::start;
  if (args.stop)
    return Path::stop;
  return Path::backend;
}

}  // namespace kelo_orv
