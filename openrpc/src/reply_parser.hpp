// The reader of one HTTP/1.x response, as its bytes arrive: interim 1xx heads
// skipped, the final head's status and framing, then the body, delimited by
// its length, by chunks or by the peer closing. A plain state machine with no
// I/O of its own, so that the driver feeds it from its stream and tests feed
// it tables of byte strings. Its errors are the HTTP layer's codes
// (boost::beast::http::error), whose texts ("partial message", "bad status",
// "header limit exceeded", ...) the transport's reports show.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace openrpc::detail {

class ReplyParser {
 public:
  // The most bytes one response head may take, its status line included; a
  // chunk's size line is held to the same.
  static constexpr std::size_t header_limit = 8192;

  // Takes what it can of `in`: the lines of a head as each one is whole, then
  // body bytes, which are appended to `body`, at most `room` of them. Stops
  // once the final head is in (so that the caller can size the body's room
  // from it), at the end of the response, and where `in` ends inside a line
  // or a chunk's framing. Returns the number of bytes of `in` used; the rest
  // is to be offered again with more after it. A malformed response sets `ec`.
  std::size_t put(std::string_view in, std::string& body, std::size_t room,
                  boost::system::error_code& ec);

  // The peer has ended its stream, with `unparsed` bytes left over that put
  // has not used. Ends a body delimited by closing; anywhere else the
  // response is cut short ("partial message"), or never began ("end of
  // stream").
  [[nodiscard]] boost::system::error_code put_eof(std::size_t unparsed);

  // Whether the final (non-1xx) head is in.
  [[nodiscard]] bool head_done() const noexcept { return state_ > State::fields; }
  [[nodiscard]] bool done() const noexcept { return state_ == State::complete; }
  // The final head's status, once head_done.
  [[nodiscard]] unsigned status() const noexcept { return status_; }
  // The body length that the final head announced, if it did.
  [[nodiscard]] std::optional<std::uint64_t> content_length() const noexcept { return length_; }
  // What is left of a body of announced length.
  [[nodiscard]] std::optional<std::uint64_t> remaining() const noexcept {
    return state_ == State::body_length || (state_ == State::complete && length_)
               ? std::optional<std::uint64_t>(left_)
               : std::nullopt;
  }

 private:
  enum class State {
    start_line,
    fields,
    body_length,
    body_to_eof,
    chunk_size,
    chunk_data,
    chunk_end,
    trailers,
    complete,
  };

  // Reads one line of the head (or of the trailers) that ends in `in`.
  std::size_t head_line(std::string_view in, boost::system::error_code& ec);
  void start_line(std::string_view line, boost::system::error_code& ec);
  void field(std::string_view name, std::string_view value, boost::system::error_code& ec);
  void end_of_head();
  void chunk_size_line(std::string_view line, boost::system::error_code& ec);

  State state_ = State::start_line;
  unsigned status_ = 0;
  bool chunked_ = false;
  // A folded line continues the field before it; one that would change
  // the framing is refused rather than guessed at.
  bool framing_field_ = false;
  std::optional<std::uint64_t> length_;
  std::uint64_t left_ = 0;
  // The bytes of the current head (or trailers) taken so far.
  std::size_t head_size_ = 0;
};

}  // namespace openrpc::detail
