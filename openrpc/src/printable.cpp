#include <openrpc/printable.hpp>

#include <fmt/format.h>

namespace openrpc {
namespace {

void append_escape(std::string& out, unsigned code) {
  switch (code) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default:
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", code);
  }
}

// The code point of a bidirectional embedding, override or isolate at the
// start of `text` (E2 80 AA..AE, E2 81 A6..A9), or 0.
unsigned bidirectional_control(std::string_view text) {
  if (text.size() < 3)
    return 0;
  const auto second = static_cast<unsigned char>(text[1]);
  const auto third = static_cast<unsigned char>(text[2]);
  if (second == 0x80 && third >= 0xAA && third <= 0xAE)
    return 0x202AU + (third - 0xAAU);
  if (second == 0x81 && third >= 0xA6 && third <= 0xA9)
    return 0x2066U + (third - 0xA6U);
  return 0;
}

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}

}  // namespace

std::size_t shown_size(std::string_view text, std::size_t limit) noexcept {
  if (text.size() <= limit)
    return text.size();
  std::size_t cut = limit;
  // Back to the start of the character the limit falls in (at most three
  // continuation bytes before it, in UTF-8).
  for (int step = 0; step < 3 && cut > 0 && is_continuation(text[cut]); ++step)
    --cut;
  return cut;
}

std::string peer_excerpt(std::string_view text, std::size_t limit) {
  const std::size_t cut = shown_size(text, limit);
  if (cut == text.size())
    return std::string(text);
  return fmt::format("{}… ({} more bytes)", text.substr(0, cut), text.size() - cut);
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      append_escape(out, byte);
      continue;
    }
    // U+0080..U+009F are encoded as C2 80..C2 9F; some terminals act on them
    // (U+009B starts a control sequence) as they do on ESC.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        append_escape(out, next);
        ++i;
        continue;
      }
    }
    if (byte == 0xE2) {
      if (const unsigned code = bidirectional_control(text.substr(i)); code != 0) {
        append_escape(out, code);
        i += 2;
        continue;
      }
    }
    out += static_cast<char>(byte);
  }
  return out;
}

}  // namespace openrpc
