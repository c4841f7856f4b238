// How an operation of the client library that runs as a spawned coroutine
// (a call or a sequence made with a completion token, connect_default with
// one) hands its result to the caller's handler: as Asio's own composed
// operations do, on the handler's executor, kept busy while the operation
// runs, and with the handler's allocator.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <utility>

namespace kelo_proc_sdk::detail {

template <class Handler>
class HandOver {
 public:
  // `fallback` is the executor of a handler that has none of its own.
  HandOver(Handler handler, const boost::asio::any_io_executor& fallback)
      : work_(
            boost::asio::make_work_guard(boost::asio::get_associated_executor(handler, fallback))),
        handler_(std::move(handler)) {}

  // Once: dispatches the handler with `result` to its executor.
  template <class Result>
  void operator()(Result result) && {
    const auto executor = work_.get_executor();
    const auto allocator = boost::asio::get_associated_allocator(handler_);
    boost::asio::dispatch(
        executor, boost::asio::bind_allocator(allocator, [handler = std::move(handler_),
                                                          result = std::move(result)]() mutable {
          std::move(handler)(std::move(result));
        }));
    work_.reset();
  }

 private:
  boost::asio::executor_work_guard<
      boost::asio::associated_executor_t<Handler, boost::asio::any_io_executor>>
      work_;
  Handler handler_;
};

}  // namespace kelo_proc_sdk::detail
