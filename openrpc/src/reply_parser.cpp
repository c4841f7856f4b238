#include "reply_parser.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace openrpc::detail {
namespace {

using boost::system::error_code;
using Error = boost::beast::http::error;

constexpr std::string_view crlf = "\r\n";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A field name's characters: any visible ASCII but the separators.
constexpr auto token_chars = [] {
  std::array<bool, 256> table{};
  constexpr std::string_view separators = "\"(),/:;<=>?@[\\]{}";
  for (int c = '!'; c < 0x7f; ++c)
    table[static_cast<std::size_t>(c)] =
        separators.find(static_cast<char>(c)) == std::string_view::npos;
  return table;
}();

bool is_token(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return token_chars[static_cast<unsigned char>(c)];
  });
}

// Text of a reason phrase or a field value: tabs, spaces, visible ASCII and
// any byte above it; no other control character.
bool is_text(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= ' ' && u != 0x7f);
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// The end of the line that begins `in`, just past its CRLF; npos when it is
// not all in yet. A CR must be followed by LF.
std::size_t line_end(std::string_view in, error_code& ec) {
  const auto cr = in.find('\r');
  if (cr == std::string_view::npos || cr + 1 == in.size())
    return std::string_view::npos;
  if (in[cr + 1] != '\n') {
    ec = Error::bad_line_ending;
    return std::string_view::npos;
  }
  return cr + 2;
}

// A decimal number of at least one digit that fits in 64 bits.
bool parse_decimal(std::string_view text, std::uint64_t& value) {
  if (text.empty() || !std::ranges::all_of(text, is_digit))
    return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

std::size_t ReplyParser::put(std::string_view in, std::string& body, std::size_t room,
                             error_code& ec) {
  std::size_t used = 0;
  for (;;) {
    const auto rest = in.substr(used);
    switch (state_) {
      case State::start_line:
      case State::fields:
      case State::trailers: {
        const bool in_head = state_ != State::trailers;
        const auto n = head_line(rest, ec);
        if (n == 0 || ec)
          return used;
        used += n;
        // The final head is in: the caller sizes the body's room from it.
        if (in_head && head_done())
          return used;
        break;
      }
      case State::body_length:
      case State::chunk_data: {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(left_, std::min(room, rest.size())));
        if (n == 0)
          return used;
        body.append(rest.data(), n);
        room -= n;
        used += n;
        left_ -= n;
        if (left_ == 0)
          state_ = state_ == State::body_length ? State::complete : State::chunk_end;
        break;
      }
      case State::body_to_eof: {
        const auto n = std::min(room, rest.size());
        body.append(rest.data(), n);
        return used + n;
      }
      case State::chunk_size: {
        const auto end = line_end(rest, ec);
        if (ec)
          return used;
        if (end == std::string_view::npos) {
          if (rest.size() >= header_limit)
            ec = Error::bad_chunk;
          return used;
        }
        chunk_size_line(rest.substr(0, end - 2), ec);
        if (ec)
          return used;
        used += end;
        break;
      }
      case State::chunk_end:
        if (rest.size() < crlf.size())
          return used;
        if (!rest.starts_with(crlf)) {
          ec = Error::bad_chunk;
          return used;
        }
        used += crlf.size();
        state_ = State::chunk_size;
        break;
      case State::complete:
        return used;
    }
  }
}

error_code ReplyParser::put_eof(std::size_t unparsed) {
  switch (state_) {
    case State::body_to_eof:
      state_ = State::complete;
      return {};
    case State::complete:
      return {};
    case State::start_line:
      if (head_size_ == 0 && unparsed == 0)
        return Error::end_of_stream;
      return Error::partial_message;
    default:
      return Error::partial_message;
  }
}

std::size_t ReplyParser::head_line(std::string_view in, error_code& ec) {
  const auto end = line_end(in.substr(0, header_limit - head_size_ + 1), ec);
  if (ec)
    return 0;
  if (end == std::string_view::npos || head_size_ + end > header_limit) {
    // A head that cannot end within the limit fails as soon as that is
    // sure; one that may still end waits for more.
    if (head_size_ + in.size() >= header_limit)
      ec = Error::header_limit;
    return 0;
  }
  head_size_ += end;
  const auto line = in.substr(0, end - 2);
  if (state_ == State::start_line) {
    start_line(line, ec);
    return ec ? 0 : end;
  }
  if (line.empty()) {
    end_of_head();
    return end;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    if (framing_field_ || !is_text(line))
      ec = Error::bad_value;
    return ec ? 0 : end;
  }
  const auto colon = line.find(':');
  const auto name = line.substr(0, colon);
  if (colon == std::string_view::npos || !is_token(name)) {
    ec = Error::bad_field;
    return 0;
  }
  const auto value = line.substr(colon + 1);
  if (!is_text(value)) {
    ec = Error::bad_value;
    return 0;
  }
  field(name, trim(value), ec);
  return ec ? 0 : end;
}

// HTTP-version SP status-code SP reason-phrase, for HTTP/1.0 and 1.1.
void ReplyParser::start_line(std::string_view line, error_code& ec) {
  if (line.size() < 9 || !line.starts_with("HTTP/1.") || (line[7] != '0' && line[7] != '1') ||
      line[8] != ' ') {
    ec = Error::bad_version;
    return;
  }
  const auto rest = line.substr(9);
  if (rest.size() < 4 || !is_digit(rest[0]) || !is_digit(rest[1]) || !is_digit(rest[2]) ||
      rest[3] != ' ') {
    ec = Error::bad_status;
    return;
  }
  if (!is_text(rest.substr(4))) {
    ec = Error::bad_reason;
    return;
  }
  status_ = static_cast<unsigned>((rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0'));
  chunked_ = false;
  length_.reset();
  state_ = State::fields;
}

void ReplyParser::field(std::string_view name, std::string_view value, error_code& ec) {
  framing_field_ = false;
  if (state_ == State::trailers)
    return;
  if (iequals(name, "content-length")) {
    framing_field_ = true;
    if (chunked_) {
      ec = Error::bad_content_length;
      return;
    }
    // A list of equal lengths is one length; differing ones are no length.
    bool any = false;
    while (!value.empty()) {
      const auto comma = value.find(',');
      const auto item = trim(value.substr(0, comma));
      value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
      std::uint64_t length = 0;
      if (!parse_decimal(item, length)) {
        ec = Error::bad_content_length;
        return;
      }
      if (length_ && length != *length_) {
        ec = Error::multiple_content_length;
        return;
      }
      length_ = length;
      any = true;
    }
    if (!any)
      ec = Error::bad_content_length;
    return;
  }
  if (iequals(name, "transfer-encoding")) {
    framing_field_ = true;
    if (chunked_ || length_) {
      ec = Error::bad_transfer_encoding;
      return;
    }
    // Chunked only when it is the last coding applied.
    const auto comma = value.rfind(',');
    const auto last = trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
    chunked_ = iequals(last, "chunked");
  }
}

void ReplyParser::end_of_head() {
  head_size_ = 0;
  framing_field_ = false;
  if (state_ == State::trailers) {
    state_ = State::complete;
    return;
  }
  // Interim heads precede the final one, which may follow in the same bytes.
  // 101 is final: it would switch protocols, which this client never asks for.
  if (status_ >= 100 && status_ < 200 && status_ != 101) {
    state_ = State::start_line;
    return;
  }
  if ((status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304) {
    length_.reset();
    state_ = State::complete;
  } else if (length_) {
    left_ = *length_;
    state_ = *length_ == 0 ? State::complete : State::body_length;
  } else if (chunked_) {
    state_ = State::chunk_size;
  } else {
    state_ = State::body_to_eof;
  }
}

// chunk-size [ chunk-ext ]: the size in hex, then extensions, which are
// allowed and ignored.
void ReplyParser::chunk_size_line(std::string_view line, error_code& ec) {
  const auto digits = line.substr(0, line.find_first_not_of("0123456789abcdefABCDEF"));
  std::uint64_t size = 0;
  const auto [end, failed] =
      std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
  if (digits.empty() || failed != std::errc{}) {
    ec = Error::bad_chunk;
    return;
  }
  (void)end;
  const auto extensions = trim(line.substr(digits.size()));
  if (!extensions.empty() && (extensions.front() != ';' || !is_text(extensions))) {
    ec = Error::bad_chunk_extension;
    return;
  }
  if (size == 0) {
    state_ = State::trailers;
    return;
  }
  left_ = size;
  state_ = State::chunk_data;
}

}  // namespace openrpc::detail
