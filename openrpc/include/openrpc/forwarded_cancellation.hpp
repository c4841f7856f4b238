// Carrying a cancellation into a coroutine started with co_spawn, for the
// transport's exchange and the client's calls made with a completion token.
// Boost 1.81's co_spawn forwards a cancellation through a handler that it
// puts in the caller's slot and that dispatches a pointer to its own signal:
// when the slot is cleared before that dispatch runs (the awaiting coroutine
// resumed as the call ended, or the caller emitted from another executor),
// the emission runs on freed memory.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>

#include <memory>

namespace openrpc {

// Returns the slot to bind to a co_spawn onto `spawned_on`, in place of
// `from`: a cancellation emitted on `from` reaches it through a signal that
// the dispatched emission shares, and from `spawned_on` itself, where
// co_spawn's own handler then emits at once. An unconnected `from` gives an
// unconnected slot, so nothing can cancel the coroutine.
[[nodiscard]] inline boost::asio::cancellation_slot forward_cancellation(
    boost::asio::cancellation_slot from, boost::asio::any_io_executor spawned_on) {
  if (!from.is_connected())
    return {};
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  boost::asio::cancellation_slot to = signal->slot();
  from.assign([signal = std::move(signal),
               spawned_on = std::move(spawned_on)](boost::asio::cancellation_type type) {
    boost::asio::dispatch(spawned_on, [signal, type] { signal->emit(type); });
  });
  return to;
}

}  // namespace openrpc
