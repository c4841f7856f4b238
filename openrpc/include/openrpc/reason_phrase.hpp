// The registered reason phrases of HTTP status codes. The transport shows
// them in its errors ("404 Not Found"); the tests' fake peer writes them in
// its status lines, so both speak of a status the same way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace openrpc {

// Returns the phrase of `status` in the IANA registry ("Not Found" for 404),
// or nothing for a code without one (306, 418, 599, ...).
[[nodiscard]] std::optional<std::string_view> reason_phrase(unsigned status);

// The status as the transport's errors name it: "404 Not Found", or
// "599 <unknown status code>" for a code without a phrase.
[[nodiscard]] std::string status_text(unsigned status);

}  // namespace openrpc
