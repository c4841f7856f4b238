// Text that came from a peer (an error message, a name, data) made safe to
// show on one line: every error report and log line passes such text through
// here, so a peer can neither split a line nor send terminal escapes.
#pragma once

#include <string>
#include <string_view>

namespace openrpc {

// The text with each control character written as a JSON-style escape: "\n",
// "\r", "\t", "\b", "\f", or "\u00XX" for the other C0 controls, DEL and the
// C1 controls (U+0080 to U+009F). Everything else, printable UTF-8 and
// backslashes included, stays as it is; bytes that are not UTF-8 are kept.
[[nodiscard]] std::string escape_controls(std::string_view text);

}  // namespace openrpc
