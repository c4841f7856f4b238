#include "reactor_wakeups.hpp"

#include <boost/asio/detail/reactor.hpp>

#include <sys/epoll.h>

#include <cerrno>
#include <cstdint>

namespace kelo_orv {
namespace {

namespace asio = boost::asio;
using Reactor = asio::detail::epoll_reactor;
using Interrupter = asio::detail::select_interrupter;

// The reactor keeps its descriptors to itself. An explicit instantiation may
// name private members, and its friend functions hand them out: the standard
// way in, short of patching the library. The members are those of the Asio
// this program is built with; a change there fails the build, not a run.
Interrupter& interrupter_of(Reactor& reactor);
int epoll_descriptor_of(const Reactor& reactor);
int& timer_descriptor_of(Reactor& reactor);

template <Interrupter Reactor::*interrupter, int Reactor::*epoll_fd, int Reactor::*timer_fd>
struct ReactorMembers {
  friend Interrupter& interrupter_of(Reactor& reactor) { return reactor.*interrupter; }
  friend int epoll_descriptor_of(const Reactor& reactor) { return reactor.*epoll_fd; }
  friend int& timer_descriptor_of(Reactor& reactor) { return reactor.*timer_fd; }
};
template struct ReactorMembers<&Reactor::interrupter_, &Reactor::epoll_fd_, &Reactor::timer_fd_>;

// Adds `fd` with the events and the tag the reactor gives it. Already there
// is the usual case, and success.
int register_as_the_reactor_does(int epoll_fd, int fd, std::uint32_t events, void* tag) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = tag;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) == 0 || errno == EEXIST)
    return 0;
  return errno;
}

}  // namespace

boost::system::error_code ensure_reactor_wakeups(asio::io_context& context) {
  auto& reactor = asio::use_service<Reactor>(context);
  const int epoll_fd = epoll_descriptor_of(reactor);
  Interrupter& interrupter = interrupter_of(reactor);
  // Edge-triggered and left readable, as the reactor keeps it: a wake-up
  // written before it was registered is seen at the first wait.
  if (const int failed = register_as_the_reactor_does(epoll_fd, interrupter.read_descriptor(),
                                                      EPOLLIN | EPOLLERR | EPOLLET, &interrupter)) {
    return {failed, boost::system::system_category()};
  }
  if (int& timer_fd = timer_descriptor_of(reactor); timer_fd != -1) {
    if (const int failed =
            register_as_the_reactor_does(epoll_fd, timer_fd, EPOLLIN | EPOLLERR, &timer_fd))
      return {failed, boost::system::system_category()};
  }
  return {};
}

}  // namespace kelo_orv
