/*
 * Turns a command's failure into the text shown to the user. format_failure picks the form, and
 * errors pass through format_error_report, which lays out each cause with append_continued. The
 * text is only returned; writing it is left to the caller.
 */
#include "error_report.hpp"

#include <fmt/format.h>

#include <string_view>

namespace kelo_orv {
namespace {

constexpr std::string_view single_cause_indent = "    ";
// Seven spaces: the five columns of the index plus ": ". Change it together with the format below.
constexpr std::string_view numbered_cause_indent = "       ";

// Appends `text` with every line after the first prefixed by `indent`;
// empty lines stay empty rather than carrying trailing blanks.
void append_continued(std::string& out, std::string_view text, std::string_view indent) {
  // With a four-space indent, "a\n\nb" becomes "a\n\n    b"; a final newline is followed by no
  // indent.
  for (std::size_t newline = text.find('\n'); newline != std::string_view::npos;
       newline = text.find('\n')) {
    out.append(text.substr(0, newline + 1));
    text.remove_prefix(newline + 1);
    if (!text.empty() && text.front() != '\n')
      out.append(indent);
  }
  out.append(text);
}

}  // namespace

std::string format_error_report(const kelo_proc_sdk::Error& error) {
  std::string out = fmt::format("Error: {}\n", error.message);
  if (error.causes.empty())
    return out;

  out.append("\nCaused by:\n");
  if (error.causes.size() == 1) {
    out.append(single_cause_indent);
    append_continued(out, error.causes.front(), single_cause_indent);
    out.push_back('\n');
    return out;
  }
  for (std::size_t index = 0; index < error.causes.size(); ++index) {
    fmt::format_to(std::back_inserter(out), "{:>5}: ", index);
    append_continued(out, error.causes[index], numbered_cause_indent);
    out.push_back('\n');
  }
  return out;
}

std::string format_failure(const Failure& failure) {
  if (const auto* stop = std::get_if<Stop>(&failure))
    return stop->message + '\n';
  return format_error_report(std::get<kelo_proc_sdk::Error>(failure));
}

}  // namespace kelo_orv
