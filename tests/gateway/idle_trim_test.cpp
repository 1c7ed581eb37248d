// Free memory goes back to the system once no stream has run for five seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "gateway/idle_trim.hpp"
#include "harness/on_runtime.hpp"
#include "runtime/runtime.hpp"

namespace lumivane::gateway::idle_trim {
namespace {

using namespace std::chrono_literals;
using testing::on_runtime;

struct IdleTrimTest : ::testing::Test {
  runtime::ManualClock clock;
  std::atomic<int> trims{0};
  IdleTrim trim{clock, [this] { trims.fetch_add(1); }};
  runtime::Runtime rt;  // last: its waits go before what they use

  void SetUp() override { rt.start(); }

  void start() { on_runtime(rt, [this] { trim.stream_started(); }); }
  void end() { on_runtime(rt, [this] { trim.stream_ended(rt.executor()); }); }
  // Lets time pass on the manual clock. The clock posts the woken waits to the runtime before
  // these calls queue theirs (one thread, in order): when it returns, they have run.
  void pass(std::chrono::milliseconds d) {
    clock.advance(d);
    on_runtime(rt, [] {});
    on_runtime(rt, [] {});
  }
};

TEST_F(IdleTrimTest, TrimsFiveSecondsAfterTheLastStreamEnded) {
  start();
  start();
  end();
  EXPECT_EQ(clock.sleepers(), 0u);  // one stream still runs: no wait
  end();
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  pass(4999ms);
  EXPECT_EQ(trims.load(), 0);
  pass(1ms);
  EXPECT_EQ(trims.load(), 1);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(IdleTrimTest, AStreamStartedDuringTheWaitPutsTheTrimOff) {
  start();
  end();
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  pass(3s);
  start();  // runs across the first wait's end
  pass(3s);
  EXPECT_EQ(trims.load(), 0);
  end();  // the second wait counts from here
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  pass(4s);
  EXPECT_EQ(trims.load(), 0);
  // A stream that came and went while waiting: the wait moves on to five seconds after its end.
  start();
  end();
  EXPECT_EQ(clock.sleepers(), 1u);
  pass(1s);
  EXPECT_EQ(trims.load(), 0);
  pass(4s);
  EXPECT_EQ(trims.load(), 1);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(IdleTrimTest, StreamsOneAfterAnotherKeepOneWait) {
  // A client sending requests one after the other: each end is the last live one, and each
  // used to leave a wait of its own that all woke, one by one, five seconds later.
  for (int i = 0; i < 200; ++i) {
    if (i > 0 && i % 50 == 0) pass(1s);  // the last ends three seconds after the first
    start();
    end();
  }
  EXPECT_EQ(clock.sleepers(), 1u);
  pass(4s);
  EXPECT_EQ(trims.load(), 0);
  pass(1s);
  EXPECT_EQ(trims.load(), 1);
  EXPECT_EQ(clock.sleepers(), 0u);
  // After the trim the next quiet spell has its own.
  start();
  end();
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  pass(5s);
  EXPECT_EQ(trims.load(), 2);
}

TEST_F(IdleTrimTest, AStreamLiveAtTheDeadlineLeavesTheNextWaitToItsEnd) {
  start();
  end();
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  pass(2s);
  start();
  start();
  end();  // one still live
  pass(3s);
  EXPECT_EQ(trims.load(), 0);
  EXPECT_EQ(clock.sleepers(), 0u);
  end();
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  pass(5s);
  EXPECT_EQ(trims.load(), 1);
}

// A clock whose first sleep ends by an exception, as a wait does when its loop stops.
class FirstSleepFails final : public runtime::Clock {
 public:
  time_point now() const override { return inner.now(); }
  boost::asio::awaitable<void> sleep_until(time_point deadline) override {
    if (!failed.exchange(true)) return fail();
    return inner.sleep_until(deadline);
  }
  runtime::ManualClock inner;

 private:
  static boost::asio::awaitable<void> fail() {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return;
  }
  std::atomic<bool> failed{false};
};

TEST(IdleTrimEnds, AWaitEndedByAnExceptionLeavesTheNextEndToStartOne) {
  FirstSleepFails clock;
  std::atomic<int> trims{0};
  IdleTrim trim{clock, [&] { trims.fetch_add(1); }};
  runtime::Runtime rt;
  rt.start();
  on_runtime(rt, [&] {
    trim.stream_started();
    trim.stream_ended(rt.executor());  // its wait fails
  });
  on_runtime(rt, [] {});
  on_runtime(rt, [&] {
    trim.stream_started();
    trim.stream_ended(rt.executor());
  });
  ASSERT_TRUE(clock.inner.wait_for_sleepers(1));
  clock.inner.advance(5s);
  on_runtime(rt, [] {});
  on_runtime(rt, [] {});
  EXPECT_EQ(trims.load(), 1);
  rt.stop();
}

TEST(IdleTrimEnds, EndsFromTwoThreadsKeepOneWait) {
  // Relay loops end streams on threads of their own.
  runtime::ManualClock clock;
  std::atomic<int> trims{0};
  IdleTrim trim{clock, [&] { trims.fetch_add(1); }};
  runtime::Runtime rt;
  rt.start();
  auto streams = [&] {
    for (int i = 0; i < 2000; ++i) {
      trim.stream_started();
      trim.stream_ended(rt.executor());
    }
  };
  std::thread a(streams);
  std::thread b(streams);
  a.join();
  b.join();
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  on_runtime(rt, [] {});
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(5s);
  on_runtime(rt, [] {});
  on_runtime(rt, [] {});
  EXPECT_EQ(trims.load(), 1);
  EXPECT_EQ(clock.sleepers(), 0u);
  rt.stop();
}

}  // namespace
}  // namespace lumivane::gateway::idle_trim
