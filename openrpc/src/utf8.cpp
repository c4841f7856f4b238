#include <openrpc/utf8.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace openrpc::utf8 {
namespace {

struct ByteRange {
  unsigned char low;
  unsigned char high;
};

constexpr ByteRange continuation{0x80, 0xBF};

// What follows a lead byte: the allowed range of each continuation byte. The
// narrowed second ranges exclude overlong forms, surrogates and code points
// above U+10FFFF.
struct LeadRule {
  std::size_t continuations = 0;
  ByteRange second{};
};

std::optional<LeadRule> lead_rule(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF)
    return LeadRule{1, continuation};
  if (lead == 0xE0)
    return LeadRule{2, {0xA0, 0xBF}};
  // Has to come before the E1..EF test, which also covers ED and would let through ED A0 80, the
  // surrogate U+D800.
  if (lead == 0xED)
    return LeadRule{2, {0x80, 0x9F}};
  if (lead >= 0xE1 && lead <= 0xEF)
    return LeadRule{2, continuation};
  if (lead == 0xF0)
    return LeadRule{3, {0x90, 0xBF}};
  if (lead >= 0xF1 && lead <= 0xF3)
    return LeadRule{3, continuation};
  if (lead == 0xF4)
    return LeadRule{3, {0x80, 0x8F}};
  return std::nullopt;
}

bool in(ByteRange range, unsigned char byte) {
  return byte >= range.low && byte <= range.high;
}

// Length of the well-formed sequence at `index`, or the ill-formed one found there.
struct Step {
  std::size_t length = 0;
  bool valid = false;
  bool incomplete = false;
};

Step step_at(std::string_view bytes, std::size_t index) {
  const auto lead = static_cast<unsigned char>(bytes[index]);
  if (lead < 0x80)
    return {1, true, false};
  const auto rule = lead_rule(lead);
  if (!rule)
    return {1, false, false};
  for (std::size_t k = 1; k <= rule->continuations; ++k) {
    // The input ends inside the sequence, so k is exactly the number of bytes left and
    // decode_lossy finishes with a single replacement.
    if (index + k >= bytes.size())
      return {k, false, true};
    const auto byte = static_cast<unsigned char>(bytes[index + k]);
    // The byte that does not fit is left out of the length, as it may start a sequence itself: E2
    // 82 41 gives length 2, and decode_lossy writes one replacement and keeps the 41.
    if (!in(k == 1 ? rule->second : continuation, byte))
      return {k, false, false};
  }
  return {rule->continuations + 1, true, false};
}

}  // namespace

std::optional<InvalidSequence> first_invalid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // Replies and names are mostly ASCII: eight such bytes are passed at once.
    if (bytes.size() - i >= sizeof(std::uint64_t)) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080U) == 0) {
        i += sizeof word;
        continue;
      }
    }
    const Step s = step_at(bytes, i);
    if (!s.valid)
      return InvalidSequence{i, s.incomplete ? 0 : s.length};
    i += s.length;
  }
  return std::nullopt;
}

std::string describe(const InvalidSequence& invalid) {
  if (invalid.length == 0) {
    return fmt::format("incomplete utf-8 byte sequence from index {}", invalid.index);
  }
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", invalid.length,
                     invalid.index);
}

std::string decode_lossy(std::string_view bytes) {
  // Most text is valid, and the check passes ASCII a word at a time.
  if (!first_invalid(bytes))
    return std::string(bytes);
  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Step s = step_at(bytes, i);
    if (s.valid) {
      text.append(bytes.substr(i, s.length));
    } else {
      text.append(replacement);
    }
    i += s.length;
  }
  return text;
}

}  // namespace openrpc::utf8
