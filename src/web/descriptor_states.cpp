#include "web/descriptor_states.hpp"

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace lumivane::web {

std::size_t reserve_descriptor_states(const boost::asio::any_io_executor& executor, std::size_t count) {
  // At most half of the descriptors still free are taken, and only for a moment: whatever else
  // the process opens meanwhile still finds room.
  std::size_t highest = SIZE_MAX;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) highest = rl.rlim_cur;
  // The reactor opens its own descriptors when it is first used: a timer has it do so now,
  // below the ones opened here, so that closing these leaves no gap under a descriptor that
  // stays open (the server's descriptor budget counts on the open ones being contiguous).
  const boost::asio::steady_timer reactor_first(executor);
  std::vector<boost::asio::posix::stream_descriptor> held;
  held.reserve(count);
  while (held.size() < count) {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) break;
    if (held.empty() && highest != SIZE_MAX) highest = static_cast<std::size_t>(fd) + (highest - fd) / 2;
    if (static_cast<std::size_t>(fd) >= highest) {
      ::close(fd);
      break;
    }
    held.emplace_back(executor, fd);  // the reactor makes the descriptor's state here
  }
  return held.size();  // closing them hands the states back to the reactor's pool
}

}  // namespace lumivane::web
