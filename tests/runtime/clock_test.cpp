#include "runtime/clock.hpp"

#include "runtime/task.hpp"
#include "runtime_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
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

awaitable<void> sleep_and_log(Clock* clock, Clock::duration d, EventLog* log, std::string name) {
  co_await clock->sleep(d);
  log->add(name);
}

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
  tasks.push_back(spawn(rt.executor(), sleep_and_log(&clock, 2s, &log, "2s-later")));
  ASSERT_TRUE(clock.wait_for_sleepers(4));

  clock.advance(1500ms);
  EXPECT_EQ(clock.now() - start, 1500ms);
  ASSERT_TRUE(wait_until([&] { return log.size() == 1; }));
  EXPECT_EQ(clock.sleepers(), 3u);

  clock.advance(10s);
  for (auto& t : tasks) EXPECT_TRUE(rt.block_on(t.join()).completed());
  EXPECT_EQ(log.events(), (Events{"1s", "2s", "2s-later", "3s"}));
}

TEST_F(RuntimeTest, CadencesRunInMillisecondsWithTheManualClock) {
  ManualClock clock;
  const std::vector<Clock::duration> periods = {300ms, 3s, 60s};
  std::vector<std::atomic<int>> ticks(periods.size());
  std::vector<TaskHandle> tasks;
  for (std::size_t i = 0; i < periods.size(); ++i) {
    tasks.push_back(spawn(rt.executor(), count_every(&clock, periods[i], &ticks[i])));
  }
  // Two simulated minutes in 300 ms steps.
  for (int step = 0; step < 400; ++step) {
    ASSERT_TRUE(clock.wait_for_sleepers(periods.size())) << "step " << step;
    clock.advance(300ms);
  }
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
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(ticks.load(), 1);  // the first tick is immediate

  clock.advance(3s);
  ASSERT_TRUE(wait_until([&] { return ticks.load() == 2; }));
  ASSERT_TRUE(clock.wait_for_sleepers(1));

  clock.advance(10s);  // three periods late: one tick, not three
  ASSERT_TRUE(wait_until([&] { return ticks.load() == 3; }));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(ticks.load(), 3);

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
  EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);
  EXPECT_EQ(log.size(), 1u);
}

}  // namespace
}  // namespace lumivane::runtime
