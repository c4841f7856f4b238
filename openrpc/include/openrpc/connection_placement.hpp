// Where the transport runs a connection: its exchange and its driver share
// one executor that never runs two of their handlers at once. The execution
// context a call comes from decides; a runtime that keeps one thread per
// io_context puts its own placement on each of them (so that every user of
// the client spreads its connections the same way), any other context gets
// the default, a strand of the caller's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

namespace openrpc {

class ConnectionPlacement : public boost::asio::execution_context::service {
 public:
  inline static boost::asio::execution_context::id id;

  explicit ConnectionPlacement(boost::asio::execution_context& context) : service(context) {}

  // The executor of a new connection started from `current`. By default a
  // strand of it, whose work is marked as a continuation of the current
  // thread's, so that each hand-over between exchange and driver runs on the
  // thread that made it instead of waking another one.
  [[nodiscard]] virtual boost::asio::any_io_executor place(
      const boost::asio::any_io_executor& current) {
    return boost::asio::make_strand(
        boost::asio::prefer(current, boost::asio::execution::relationship.continuation));
  }

  // A connection that this context's placement gave an executor has ended.
  virtual void release() noexcept {}

 private:
  void shutdown() override {}
};

// A connection's executor for the life of the object: taken from the
// placement of the context of `current`, and given back to the placement of
// the context it is on.
class PlacedConnection {
 public:
  explicit PlacedConnection(const boost::asio::any_io_executor& current)
      : executor_(placement_of(current).place(current)), home_(placement_of(executor_)) {}
  ~PlacedConnection() { home_.release(); }
  PlacedConnection(const PlacedConnection&) = delete;
  PlacedConnection& operator=(const PlacedConnection&) = delete;

  [[nodiscard]] const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

 private:
  static ConnectionPlacement& placement_of(const boost::asio::any_io_executor& executor) {
    return boost::asio::use_service<ConnectionPlacement>(
        boost::asio::query(executor, boost::asio::execution::context));
  }

  boost::asio::any_io_executor executor_;
  ConnectionPlacement& home_;
};

}  // namespace openrpc
