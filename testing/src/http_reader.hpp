// The fake peer's own reading of an HTTP/1.1 request, written without the
// library under test: just enough to know where a request ends, so that the
// peer records exactly the bytes a client sent.
#pragma once

#include <kelo_testing/fake_peer.hpp>

#include <optional>
#include <string_view>

namespace kelo_testing::detail {

// The request in `data` once it is whole: the head up to the empty line,
// then as many body bytes as content-length says (none without it).
// Nothing while more bytes are needed.
[[nodiscard]] std::optional<HttpRequest> parse_whole(std::string_view data);

}  // namespace kelo_testing::detail
