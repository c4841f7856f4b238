// UTF-8 validation and lossy decoding for reply bodies. Ill-formed input is
// measured in maximal subparts, the Unicode standard's practice, so that the
// error position and the number of replacement characters match what other
// conforming decoders report.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace openrpc::utf8 {

struct InvalidSequence {
  std::size_t index = 0;   // where the ill-formed sequence starts
  std::size_t length = 0;  // bytes in its maximal subpart; 0 when the input ends inside it
  friend bool operator==(const InvalidSequence&, const InvalidSequence&) = default;
};

// The first ill-formed place of the text, or nothing when all of it is UTF-8.
[[nodiscard]] std::optional<InvalidSequence> first_invalid(std::string_view bytes);

// "invalid utf-8 sequence of {} bytes from index {}" or
// "incomplete utf-8 byte sequence from index {}".
[[nodiscard]] std::string describe(const InvalidSequence& invalid);

// The text with every maximal subpart of an ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string decode_lossy(std::string_view bytes);

}  // namespace openrpc::utf8
