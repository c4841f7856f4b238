/*
 * Splits a buffered HTTP/1.1 request into method, target, headers and body, and looks headers up
 * by name without regard to case. Parsing starts from the first byte on each call and keeps no
 * state, so a caller can retry with a longer buffer after getting nothing.
 */
#include "http_reader.hpp"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/beast/core/string.hpp>

#include <charconv>
#include <string>
#include <utility>

namespace kelo_testing {
namespace {

std::string_view trim_blanks(std::string_view text) {
  return boost::algorithm::trim_copy_if(text, boost::algorithm::is_any_of(" \t"));
}

}  // namespace

namespace detail {

std::optional<HttpRequest> parse_whole(std::string_view data) {
  const auto head_end = data.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    return std::nullopt;
  }
  HttpRequest request;
  // Keeps the line end of the last head line, because next_line relies on finding "\r\n" for every
  // line it takes.
  std::string_view head = data.substr(0, head_end + 2);
  auto next_line = [&head] {
    const auto end = head.find("\r\n");
    const auto line = head.substr(0, end);
    head.remove_prefix(end + 2);
    return line;
  };
  const auto request_line = next_line();
  const auto first_space = request_line.find(' ');
  const auto second_space = request_line.find(' ', first_space + 1);
  request.method = std::string(request_line.substr(0, first_space));
  if (first_space != std::string_view::npos) {
    request.target =
        std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
  }
  std::size_t length = 0;
  while (!head.empty()) {
    const auto line = next_line();
    const auto colon = line.find(':');
    auto name = std::string(line.substr(0, colon));
    auto value =
        colon == std::string_view::npos ? std::string_view{} : trim_blanks(line.substr(colon + 1));
    if (boost::beast::iequals(name, "content-length")) {
      // A value that does not start with a digit leaves length as it was, 0 at first.
      std::from_chars(value.data(), value.data() + value.size(), length);
    }
    request.headers.emplace_back(std::move(name), std::string(value));
  }
  const auto body_start = head_end + 4;
  // Subtracting cannot wrap, since the head end was found inside data, whereas adding a huge
  // length to body_start could.
  if (data.size() - body_start < length) {
    return std::nullopt;
  }
  request.body = std::string(data.substr(body_start, length));
  return request;
}

}  // namespace detail

// With repeated headers the first one wins. The view points into this request and must not outlive
// it.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (boost::beast::iequals(key, name))
      return value;
  }
  return std::nullopt;
}

}  // namespace kelo_testing
