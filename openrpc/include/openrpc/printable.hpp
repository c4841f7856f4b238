// Text that came from a peer (an error message, a name, data) made safe to
// show on one line: every error report and log line passes such text through
// here, so a peer can neither split a line, nor send terminal escapes, nor
// reorder the line on screen, nor make a report as long as its reply.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace openrpc {

// The text with each control character written as a JSON-style escape: "\n",
// "\r", "\t", "\b", "\f", or "\u00XX" for the other C0 controls, DEL and the
// C1 controls (U+0080 to U+009F), and "\u202X" or "\u206X" for the
// bidirectional embeddings, overrides and isolates (U+202A to U+202E, U+2066
// to U+2069), which would reorder the rest of the line on a terminal.
// Everything else, printable UTF-8 and backslashes included, stays as it is;
// bytes that are not UTF-8 are kept.
[[nodiscard]] std::string escape_controls(std::string_view text);

// The most of a peer's text, in its own bytes, that an error report shows:
// far more than a real message needs, and a report stays a line a terminal
// and a log can hold.
inline constexpr std::size_t max_shown_peer_text = 4096;

// How many bytes of `text` are shown: all when it fits in `limit` bytes;
// otherwise the first `limit`, cut back to the start of a UTF-8 character.
[[nodiscard]] std::size_t shown_size(std::string_view text,
                                     std::size_t limit = max_shown_peer_text) noexcept;

// The text whole when it fits in `limit` bytes; otherwise its shown_size
// bytes followed by "… (N more bytes)" with the number of bytes left out.
[[nodiscard]] std::string peer_excerpt(std::string_view text,
                                       std::size_t limit = max_shown_peer_text);

}  // namespace openrpc
