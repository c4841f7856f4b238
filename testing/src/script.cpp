/*
 * Builds scripts by appending steps to a list in call order; nothing is sent here. The step
 * methods return the same script so that calls can be chained.
 */
#include <kelo_testing/fake_peer.hpp>
#include <openrpc/reason_phrase.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace kelo_testing {

// The content length is taken from body. extra_head must be empty or whole header lines, each
// ending in "\r\n", since the empty line follows it directly.
std::string Script::response(int status, std::string_view body, std::string_view extra_head) {
  return fmt::format("HTTP/1.1 {} {}\r\ncontent-length: {}\r\n{}\r\n{}", status,
                     openrpc::reason_phrase(static_cast<unsigned>(status)).value_or("Unknown"),
                     body.size(), extra_head, body);
}

Script Script::respond(int status, std::string_view body, std::string_view extra_head) {
  Script script;
  script.send(response(status, body, extra_head));
  return script;
}

Script& Script::send(std::string bytes) {
  steps.emplace_back(Send{std::move(bytes)});
  return *this;
}

Script& Script::send_split(std::string_view bytes, std::size_t piece,
                           std::chrono::milliseconds pause_between) {
  // A piece of 0 would never advance the loop.
  piece = std::max<std::size_t>(piece, 1);
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    // Pauses go between pieces only: 10 bytes in threes give 3, 3, 3, 1 with three pauses.
    if (at != 0)
      pause(pause_between);
    send(std::string(bytes.substr(at, piece)));
  }
  return *this;
}

Script& Script::pause(std::chrono::milliseconds duration) {
  steps.emplace_back(Pause{duration});
  return *this;
}

Script& Script::close() {
  steps.emplace_back(Close{});
  return *this;
}

Script& Script::reset() {
  steps.emplace_back(Reset{});
  return *this;
}

Script& Script::hang() {
  steps.emplace_back(Hang{});
  return *this;
}

Script& Script::flood(std::string piece) {
  steps.emplace_back(Flood{std::move(piece)});
  return *this;
}

}  // namespace kelo_testing
