// The reservation of the reactor's descriptor states before serving.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/runtime.hpp"
#include "web/descriptor_states.hpp"

namespace lumivane::web {
namespace {

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The reservation opens descriptors only for a moment and never more than half of those still
// free: none stays open, with or without a limit that stops it early, and the reactor watches
// descriptors as before after it.
TEST(DescriptorStates, TheReservationLeavesNoDescriptorOpen) {
  runtime::Runtime rt;
  rt.start();
  const boost::asio::steady_timer reactor_first(rt.executor());  // the reactor opens its own descriptors
  const std::size_t before = open_descriptors();
  EXPECT_EQ(reserve_descriptor_states(rt.executor(), 300), 300u);
  EXPECT_EQ(open_descriptors(), before);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = before + 40;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const std::size_t made = reserve_descriptor_states(rt.executor(), 1000);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_GT(made, 0u);
  EXPECT_LE(made, 20u);  // half of what the limit leaves free
  EXPECT_EQ(open_descriptors(), before);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  boost::asio::posix::stream_descriptor reader(rt.executor(), fds[0]);
  EXPECT_TRUE(reader.is_open());
  ::close(fds[1]);
  rt.stop();
}

}  // namespace
}  // namespace lumivane::web
