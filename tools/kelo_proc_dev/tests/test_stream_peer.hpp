// A peer of the manager's real session over Beast's in-memory test stream:
// it sends its bytes, ends its side, and keeps what the session wrote back.
// Header-only, since the request fuzzer uses it too.
#pragma once

#include <kelo_proc_dev/http_service.hpp>
#include <kelo_proc_dev/session.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/fail_count.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace kelo_proc_dev::test_support {

struct StreamShape {
  // The session's stream operation (read or write, 0 the first) that fails,
  // and every one after it; none: nothing fails.
  std::optional<std::size_t> failing_step;
  // The most one read or one write moves: small sizes make each step of a
  // request a stream operation of its own.
  std::size_t read_size = std::numeric_limits<std::size_t>::max();
  std::size_t write_size = std::numeric_limits<std::size_t>::max();
};

struct SessionRun {
  std::string received;  // what the session wrote to the peer
  bool ended = false;    // the session returned, without an exception
};

// Runs on `io` until the session has ended (a run's worth of work only: a
// context shared with timers would wait for them).
[[nodiscard]] inline SessionRun serve_over_test_stream(boost::asio::io_context& io,
                                                       std::string_view bytes,
                                                       const RpcHandler& handler,
                                                       const StreamShape& shape = {}) {
  namespace test = boost::beast::test;
  // The test stream has no deadline; the run below is bounded instead.
  constexpr auto unused_request_timeout = std::chrono::milliseconds(30000);
  test::fail_count fails(shape.failing_step.value_or(std::numeric_limits<std::size_t>::max()));
  test::stream session_side(io, fails);
  test::stream peer(io);
  session_side.connect(peer);
  session_side.read_size(shape.read_size);
  session_side.write_size(shape.write_size);
  session_side.append(bytes);
  // Everything is sent: after these bytes the session reads the end.
  peer.close();
  SessionRun run;
  boost::asio::co_spawn(io, serve_session(std::move(session_side), handler, unused_request_timeout),
                        [&run](const std::exception_ptr& failure) { run.ended = !failure; });
  io.restart();
  io.run_for(std::chrono::seconds(10));
  run.received = std::string(peer.str());
  return run;
}

[[nodiscard]] inline SessionRun serve_over_test_stream(std::string_view bytes,
                                                       const RpcHandler& handler,
                                                       const StreamShape& shape = {}) {
  boost::asio::io_context io;
  return serve_over_test_stream(io, bytes, handler, shape);
}

}  // namespace kelo_proc_dev::test_support
