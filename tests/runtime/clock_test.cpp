/*
 * Runs coroutines that sleep on a clock and checks when they wake, with simulated time wherever
 * exact order matters. A test spawns a coroutine on the fixture's runtime thread, waits until it
 * is parked on the ManualClock, advances that clock, and then reads the outcome from an event log,
 * an atomic counter or the task handle. Parking has to come before advancing: a sleep is relative
 * to the clock's time when it begins, so an early advance would push the deadline back. The later
 * tests put work and a time limit on the same clock and check which of the two ends the call.
 */
#include "runtime/clock.hpp"

#include "runtime/task.hpp"
#include "runtime/time_limit.hpp"
#include "runtime_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <chrono>
#include <string>
#include <vector>

namespace lumivane::runtime {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::EventLog;
using testing::RuntimeTest;
using testing::wait_until;
using Events = std::vector<std::string>;

// `name` is taken by value so that the coroutine frame owns it after the caller's temporary is
// gone. `clock` and `log` stay plain pointers and must outlive the task.
awaitable<void> sleep_and_log(Clock* clock, Clock::duration d, EventLog* log, std::string name) {
  co_await clock->sleep(d);
  log->add(name);
}

// Has no exit of its own; the caller has to abort it. The period counts from the moment the loop
// sleeps again, not from a fixed schedule.
awaitable<void> count_every(Clock* clock, Clock::duration period, std::atomic<int>* ticks) {
  for (;;) {
    co_await clock->sleep(period);
    ticks->fetch_add(1);
  }
}

TEST_F(RuntimeTest, ManualClockWakesSleepersInDeadlineOrder) {
  ManualClock clock;
  EventLog log;
  const auto start = clock.now();
  std::vector<TaskHandle> tasks;
  tasks.push_back(spawn(rt.executor(), sleep_and_log(&clock, 3s, &log, "3s")));
  tasks.push_back(spawn(rt.executor(), sleep_and_log(&clock, 1s, &log, "1s")));
  tasks.push_back(spawn(rt.executor(), sleep_and_log(&clock, 2s, &log, "2s")));
  // Same deadline as the task before it, to check that ties wake in the order in which they were
  // queued.
  tasks.push_back(spawn(rt.executor(), sleep_and_log(&clock, 2s, &log, "2s-later")));
  ASSERT_TRUE(clock.wait_for_sleepers(4));

  // Reaches the 1s deadline but not 2s or 3s, so one task wakes and three stay queued.
  clock.advance(1500ms);
  EXPECT_EQ(clock.now() - start, 1500ms);
  ASSERT_TRUE(wait_until([&] { return log.size() == 1; }));
  EXPECT_EQ(clock.sleepers(), 3u);

  // Time jumps to 11.5s and passes the three remaining deadlines in one call, so the logged order
  // comes from the clock and not from separate advances.
  clock.advance(10s);
  for (auto& t : tasks) EXPECT_TRUE(rt.block_on(t.join()).completed());
  EXPECT_EQ(log.events(), (Events{"1s", "2s", "2s-later", "3s"}));
}

TEST_F(RuntimeTest, CadencesRunInMillisecondsWithTheManualClock) {
  ManualClock clock;
  const std::vector<Clock::duration> periods = {300ms, 3s, 60s};
  // Sized once and not grown: atomics cannot be moved, and the tasks keep pointers to the
  // elements.
  std::vector<std::atomic<int>> ticks(periods.size());
  std::vector<TaskHandle> tasks;
  for (std::size_t i = 0; i < periods.size(); ++i) {
    tasks.push_back(spawn(rt.executor(), count_every(&clock, periods[i], &ticks[i])));
  }
  // Two simulated minutes in 300 ms steps.
  for (int step = 0; step < 400; ++step) {
    // A ticker that is not yet asleep again would measure its next period from a later time and
    // lose ticks, so the whole group must be parked before each step.
    ASSERT_TRUE(clock.wait_for_sleepers(periods.size())) << "step " << step;
    clock.advance(300ms);
  }
  // A ticker counts before it sleeps again, so once they are parked the counters are final. 400
  // steps of 300ms make 120s: 120/0.3 = 400, 120/3 = 40 and 120/60 = 2.
  ASSERT_TRUE(clock.wait_for_sleepers(periods.size()));
  EXPECT_EQ(ticks[0].load(), 400);
  EXPECT_EQ(ticks[1].load(), 40);
  EXPECT_EQ(ticks[2].load(), 2);
  for (auto& t : tasks) {
    t.abort();
    EXPECT_TRUE(rt.block_on(t.join()).aborted());
  }
  EXPECT_EQ(clock.sleepers(), 0u);
}

// Nothing advances this clock before the sleeps, so block_on can return only if a zero or negative
// duration completes without waiting.
TEST_F(RuntimeTest, ElapsedDeadlineDoesNotSleep) {
  ManualClock clock;
  EventLog log;
  EXPECT_NO_THROW(rt.block_on(sleep_and_log(&clock, 0s, &log, "zero")));
  EXPECT_NO_THROW(rt.block_on(sleep_and_log(&clock, -5s, &log, "negative")));
  EXPECT_EQ(log.events(), (Events{"zero", "negative"}));
  EXPECT_THROW(clock.advance(-1s), std::invalid_argument);
}

awaitable<void> tick_forever(Interval* interval, std::atomic<int>* ticks) {
  for (;;) {
    co_await interval->tick();
    ticks->fetch_add(1);
  }
}

TEST_F(RuntimeTest, IntervalTicksOnScheduleWithoutBursts) {
  ManualClock clock;
  Interval interval(clock, 3s);
  std::atomic<int> ticks{0};
  TaskHandle t = spawn(rt.executor(), tick_forever(&interval, &ticks));
  // The ticker counts a tick before it sleeps for the next one, so a parked ticker means the first
  // count is already in place.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(ticks.load(), 1);  // the first tick is immediate

  clock.advance(3s);
  ASSERT_TRUE(wait_until([&] { return ticks.load() == 2; }));
  ASSERT_TRUE(clock.wait_for_sleepers(1));

  // The clock goes from 3s to 13s, past the ticks due at 6s, 9s and 12s. They collapse into one,
  // and the next is due at 16s.
  clock.advance(10s);  // three periods late: one tick, not three
  ASSERT_TRUE(wait_until([&] { return ticks.load() == 3; }));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(ticks.load(), 3);

  // At 15s the tick due at 16s is still ahead: the count stays and the ticker remains parked. The
  // last second brings it.
  clock.advance(2s);  // the next one is a full period after the late tick
  EXPECT_EQ(ticks.load(), 3);
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1s);
  ASSERT_TRUE(wait_until([&] { return ticks.load() == 4; }));

  t.abort();
  EXPECT_TRUE(rt.block_on(t.join()).aborted());
}

TEST_F(RuntimeTest, SystemClockSleepsAtLeastTheDuration) {
  EventLog log;
  const auto before = std::chrono::steady_clock::now();
  rt.block_on(sleep_and_log(&system_clock(), 20ms, &log, "done"));
  // Checks just the lower bound, since a loaded machine may wake the task later.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);
  EXPECT_EQ(log.size(), 1u);
}

// ---- work with a time limit ----

// `value` after `d` on `clock`; throws instead when `value` is negative. Counts its ends.
awaitable<int> value_after(Clock* clock, Clock::duration d, int value, std::atomic<int>* ended) {
  // An abort surfaces at this await, so the counter below goes up only for work that slept its
  // full time, whether it then returns or throws.
  co_await clock->sleep(d);
  ended->fetch_add(1);
  if (value < 0) throw std::runtime_error("failed");
  co_return value;
}

// Limit and work use the same clock, so a pair under way shows up as two sleepers.
awaitable<std::optional<int>> limited(Clock* clock, Clock::duration limit, Clock::duration work, int value,
                                      std::atomic<int>* ended) {
  co_return co_await within(*clock, limit, value_after(clock, work, value, ended));
}

// A clock with only the required members: races on it use the default timer.
class PlainClock final : public Clock {
 public:
  time_point now() const override { return inner.now(); }
  awaitable<void> sleep_until(time_point deadline) override { return inner.sleep_until(deadline); }
  ManualClock inner;
};

TEST_F(RuntimeTest, WorkWithinALimitEndsWithTheWorkOrTheLimitAndAnAbortGoesToBoth) {
  ManualClock manual;
  PlainClock plain;
  // `clock` is what the code under test sees, while `time` is the ManualClock that moves it. For
  // PlainClock that is the inner one.
  struct Timeline {
    const char* name;
    Clock* clock;
    ManualClock* time;
  };
  // Both clocks go through the same four cases. `ended` starts at zero for each clock and carries
  // over between the cases: 1, 1, 2, 2.
  for (const Timeline& t : {Timeline{"timer of its own", &manual, &manual}, Timeline{"default timer", &plain, &plain.inner}}) {
    SCOPED_TRACE(t.name);
    std::atomic<int> ended{0};
    {  // the work ends first: its value, and the timer is gone
      auto h = spawn(rt.executor(), limited(t.clock, 2s, 1s, 7, &ended));
      ASSERT_TRUE(t.time->wait_for_sleepers(2));
      t.time->advance(1s);
      EXPECT_EQ(rt.block_on(h.result()), std::optional<int>(7));
      // The limit had another second to run, so an empty queue shows that its timer was cancelled.
      EXPECT_EQ(t.time->sleepers(), 0u);
    }
    {  // the limit passes first: none, and the work is cancelled
      auto h = spawn(rt.executor(), limited(t.clock, 2s, 3s, 7, &ended));
      ASSERT_TRUE(t.time->wait_for_sleepers(2));
      t.time->advance(2s);
      EXPECT_EQ(rt.block_on(h.result()), std::nullopt);
      EXPECT_EQ(t.time->sleepers(), 0u);
      // Still the count from the first case: the cancelled work did not get past its sleep.
      EXPECT_EQ(ended.load(), 1);
    }
    {  // work that fails leaves the timer to run out
      auto h = spawn(rt.executor(), limited(t.clock, 2s, 1s, -1, &ended));
      ASSERT_TRUE(t.time->wait_for_sleepers(2));
      t.time->advance(1s);
      // The one sleeper left is the limit's timer. The failure does not end the call early, and
      // the caller sees an empty result instead of the exception.
      ASSERT_TRUE(t.time->wait_for_sleepers(1));
      ASSERT_TRUE(wait_until([&] { return ended.load() == 2; }));
      t.time->advance(1s);
      EXPECT_EQ(rt.block_on(h.result()), std::nullopt);
    }
    {  // the caller aborted: both sides end, and the caller's end is an abort
      ValueTaskHandle<std::optional<int>> h = spawn(rt.executor(), limited(t.clock, 2s, 3s, 7, &ended));
      ASSERT_TRUE(t.time->wait_for_sleepers(2));
      h.abort();
      EXPECT_TRUE(rt.block_on(h.join()).aborted());
      EXPECT_EQ(t.time->sleepers(), 0u);
      EXPECT_EQ(ended.load(), 2);
    }
  }
  // Real time: work at hand, and work the limit cuts off.
  std::atomic<int> ended{0};
  // Work of zero duration finishes without waiting, so the 10s limit plays no part.
  EXPECT_EQ(rt.block_on(limited(&system_clock(), 10s, 0s, 5, &ended)), std::optional<int>(5));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(rt.block_on(limited(&system_clock(), 20ms, 30s, 5, &ended)), std::nullopt);
  // 10s lies far from both the 20ms limit and the 30s of work, so a slow machine passes but a call
  // that waits for the work does not.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_EQ(ended.load(), 1);
}

}  // namespace
}  // namespace lumivane::runtime
