/*
 * Runs groups of coroutines through when_all and when_all_settled and checks result order,
 * failures, the bound on concurrency and aborts. Branches are lazy: building the vector runs none
 * of them, and they begin once the spawned group starts them. Each one reports to a shared Tally
 * that the test thread reads, while a ManualClock decides when it ends. A test waits for the
 * expected number of sleepers before it advances the clock, because the branches' deadlines count
 * from their own start. It then checks that the group has ended before it asks for the result, so
 * a hang fails with a message.
 */
#include "runtime/when_all.hpp"

#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumivane::runtime {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::EventLog;
using testing::RuntimeTest;
using testing::wait_until;

// What the branches did, seen from the test thread.
struct Tally {
  // The runtime thread writes these and the test thread reads them, hence the atomics.
  std::atomic<int> started{0};
  std::atomic<int> ended{0};  // however they ended: value, exception or abort
  std::atomic<int> in_flight{0};
  std::atomic<int> peak{0};
  EventLog begun;     // branch ids in the order they started
  EventLog finished;  // branch ids in the order they returned
};

// Ties the counts to the lifetime of a branch's frame, so a branch that is thrown out of or
// aborted is counted as ended as well.
struct Running {
  Running(Tally* t, int id) : tally(t) {
    tally->begun.add(std::to_string(id));
    tally->started.fetch_add(1);
    // fetch_add returns the old value, so one is added to include this branch.
    const int now = tally->in_flight.fetch_add(1) + 1;
    int peak = tally->peak.load();
    // Raises the peak and does not lower it. A failed exchange loads the current peak into `peak`
    // and the loop compares again: with now = 2 and peak = 1 it stores 2, while with peak = 3 it
    // stops.
    while (now > peak && !tally->peak.compare_exchange_weak(peak, now)) {
    }
  }
  ~Running() {
    tally->in_flight.fetch_sub(1);
    tally->ended.fetch_add(1);
  }
  Tally* tally;
};

// Sleeps `d` on `clock`, then returns `id`, or throws when `error` is set.
awaitable<int> branch(Tally* tally, Clock* clock, Clock::duration d, int id, std::string error = {}) {
  // Created when the body first runs, so a branch that was not started leaves no trace in the
  // tally.
  Running running(tally, id);
  co_await clock->sleep(d);
  // Leaves before the entry in `finished`, which therefore lists only branches that returned a
  // value.
  if (!error.empty()) throw std::runtime_error(error);
  tally->finished.add(std::to_string(id));
  co_return id;
}

// A call that never ends fails here with a message rather than at ctest's time-out.
::testing::AssertionResult ends_soon(const TaskHandle& h) {
  // Watches the handle from outside, since block_on on a stuck group would itself wait.
  if (wait_until([&] { return h.finished(); }, 10s)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the call did not end within 10 s";
}

awaitable<void> void_branch(Tally* tally, Clock* clock, Clock::duration d, int id) {
  // The id is dropped. A failure or an abort still passes through this await.
  co_await branch(tally, clock, d, id);
}

TEST_F(RuntimeTest, WhenAllRunsBranchesAtOnceAndKeepsTheirOrder) {
  ManualClock clock;
  Tally tally;
  std::vector<awaitable<int>> branches;
  // The sleeps are 4, 3, 2 and 1 ms for ids 0 to 3, so the branches end in the reverse of the
  // input order.
  for (int id = 0; id < 4; ++id) branches.push_back(branch(&tally, &clock, (4 - id) * 1ms, id));
  ValueTaskHandle<std::vector<int>> all = spawn(rt.executor(), when_all(std::move(branches)));

  ASSERT_TRUE(clock.wait_for_sleepers(4));  // every branch is running before any time passes
  EXPECT_EQ(tally.started.load(), 4);
  // One branch ends per step, the last one first.
  for (std::size_t step = 1; step <= 4; ++step) {
    clock.advance(1ms);
    // Lets the woken branch log itself before the next step, so the order in `finished` is
    // certain.
    ASSERT_TRUE(wait_until([&] { return tally.finished.size() == step; }));
  }
  ASSERT_TRUE(ends_soon(all));
  // Results are placed by input position, not by the time at which they arrived.
  EXPECT_EQ(rt.block_on(all.result()), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(tally.finished.events(), (std::vector<std::string>{"3", "2", "1", "0"}));  // the reverse
}

TEST_F(RuntimeTest, WhenAllRethrowsTheFirstFailureInInputOrderOnceAllEnded) {
  ManualClock clock;
  Tally tally;
  std::vector<awaitable<int>> branches;
  branches.push_back(branch(&tally, &clock, 1ms, 0));
  branches.push_back(branch(&tally, &clock, 3ms, 1, "first in order, last in time"));
  branches.push_back(branch(&tally, &clock, 1ms, 2, "first in time"));
  branches.push_back(branch(&tally, &clock, 5ms, 3));
  ValueTaskHandle<std::vector<int>> all = spawn(rt.executor(), when_all(std::move(branches)));
  ASSERT_TRUE(clock.wait_for_sleepers(4));
  // At 3ms branch 0 has returned, 2 and then 1 have thrown, and 3 has 2ms left.
  clock.advance(3ms);
  // Two branches have failed, one is still running: the call waits for it.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_FALSE(all.finished());
  clock.advance(2ms);
  try {
    ASSERT_TRUE(ends_soon(all));
    rt.block_on(all.result());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    // Branch 2 failed at its 1ms deadline and branch 1 at 3ms, yet the error of branch 1 is
    // reported because it comes first in the input.
    EXPECT_STREQ(e.what(), "first in order, last in time");
  }
  EXPECT_EQ(tally.ended.load(), 4);
  EXPECT_EQ(tally.finished.events(), (std::vector<std::string>{"0", "3"}));
}

TEST_F(RuntimeTest, WhenAllSettledGivesEveryOutcome) {
  ManualClock clock;
  Tally tally;
  std::vector<awaitable<int>> branches;
  branches.push_back(branch(&tally, &clock, 2ms, 0));
  branches.push_back(branch(&tally, &clock, 1ms, 1, "unreachable"));
  branches.push_back(branch(&tally, &clock, 0ms, 2));
  ValueTaskHandle<std::vector<Settled<int>>> all = spawn(rt.executor(), when_all_settled(std::move(branches)));
  // Two sleepers for three branches: the one with 0ms does not sleep at all.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  clock.advance(2ms);
  ASSERT_TRUE(ends_soon(all));
  std::vector<Settled<int>> out = rt.block_on(all.result());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].value(), 0);
  // A failed branch converts to false and carries its exception. It does not disturb the values on
  // either side.
  ASSERT_FALSE(out[1]);
  EXPECT_THROW(std::rethrow_exception(out[1].error()), std::runtime_error);
  EXPECT_EQ(out[2].value(), 2);
}

// With no branches there is no last one to finish the group, so each form must complete by itself,
// with and without a bound.
TEST_F(RuntimeTest, WhenAllOfNothingEndsAtOnce) {
  ValueTaskHandle<std::vector<std::string>> values =
      spawn(rt.executor(), when_all(std::vector<awaitable<std::string>>{}));
  ValueTaskHandle<std::vector<Settled<std::string>>> settled =
      spawn(rt.executor(), when_all_settled(std::vector<awaitable<std::string>>{}, 2));
  TaskHandle nothing = spawn(rt.executor(), when_all(std::vector<awaitable<void>>{}));
  ASSERT_TRUE(ends_soon(values) && ends_soon(settled) && ends_soon(nothing));
  EXPECT_TRUE(rt.block_on(values.result()).empty());
  EXPECT_TRUE(rt.block_on(settled.result()).empty());
  EXPECT_TRUE(rt.block_on(nothing.join()).completed());
}

TEST_F(RuntimeTest, WhenAllOfVoidBranches) {
  ManualClock clock;
  Tally tally;
  std::vector<awaitable<void>> branches;
  for (int id = 0; id < 3; ++id) branches.push_back(void_branch(&tally, &clock, 1ms, id));
  TaskHandle all = spawn(rt.executor(), when_all(std::move(branches)));
  ASSERT_TRUE(clock.wait_for_sleepers(3));
  clock.advance(1ms);
  ASSERT_TRUE(ends_soon(all));
  EXPECT_TRUE(rt.block_on(all.join()).completed());
  // Void branches give no values to compare, so the tally shows that the three of them ran to the
  // end.
  EXPECT_EQ(tally.finished.size(), 3u);
}

TEST_F(RuntimeTest, MaxInFlightBoundsTheBranchesRunningAtOnce) {
  ManualClock clock;
  Tally tally;
  std::vector<awaitable<int>> branches;
  for (int id = 0; id < 5; ++id) branches.push_back(branch(&tally, &clock, 10ms, id));
  ValueTaskHandle<std::vector<int>> all = spawn(rt.executor(), when_all(std::move(branches), 2));
  // 0 and 1, then 2 and 3, then 4: waiting branches start in order as places free up.
  for (std::size_t running : {2u, 2u, 1u}) {
    ASSERT_TRUE(clock.wait_for_sleepers(running));
    // The exact count matters: a third sleeper would mean that the bound was exceeded.
    EXPECT_EQ(clock.sleepers(), running);
    clock.advance(10ms);
  }
  ASSERT_TRUE(ends_soon(all));
  EXPECT_EQ(rt.block_on(all.result()), (std::vector<int>{0, 1, 2, 3, 4}));
  // Measured by the branches themselves, so it also catches an overlap between two looks at the
  // clock.
  EXPECT_EQ(tally.peak.load(), 2);
  EXPECT_EQ(tally.begun.events(), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

TEST_F(RuntimeTest, AbortingTheCallerEndsEveryBranch) {
  // Covers a group whose branches have all started and one where two still wait for a place.
  for (std::size_t bound : {no_limit, std::size_t{2}}) {
    SCOPED_TRACE(bound);
    ManualClock clock;
    Tally tally;
    std::vector<awaitable<int>> branches;
    for (int id = 0; id < 4; ++id) branches.push_back(branch(&tally, &clock, 1h, id));
    ValueTaskHandle<std::vector<int>> all = spawn(rt.executor(), when_all(std::move(branches), bound));
    const int running = bound == no_limit ? 4 : 2;
    ASSERT_TRUE(clock.wait_for_sleepers(static_cast<std::size_t>(running)));
    all.abort();
    ASSERT_TRUE(ends_soon(all));
    EXPECT_TRUE(rt.block_on(all.join()).aborted());
    // The running branches ended at their await; the waiting ones never started.
    EXPECT_EQ(tally.started.load(), running);
    EXPECT_EQ(tally.ended.load(), running);
    // Aborted sleeps must leave the clock's queue, or it would keep entries for frames that are
    // gone.
    EXPECT_EQ(clock.sleepers(), 0u);
    EXPECT_EQ(tally.finished.size(), 0u);
  }
}

// Writes through a pointer because the test needs the outcomes even though the task was aborted.
// `out` must outlive the task.
awaitable<void> settle_into(std::vector<awaitable<int>> branches, std::vector<Settled<int>>* out) {
  *out = co_await when_all_settled(std::move(branches), 1);
}

TEST_F(RuntimeTest, AbortedBranchesSettleAsCancellations) {
  ManualClock clock;
  Tally tally;
  std::vector<awaitable<int>> branches;
  for (int id = 0; id < 3; ++id) branches.push_back(branch(&tally, &clock, 1h, id));
  std::vector<Settled<int>> out;
  TaskHandle h = spawn(rt.executor(), settle_into(std::move(branches), &out));
  // The bound is 1, so a single branch sleeps while the other two wait for their turn.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  h.abort();
  ASSERT_TRUE(ends_soon(h));
  (void)rt.block_on(h.join());
  // The running branch ended at its await, the two waiting ones never started; all three settle
  // as cancellations, and the caller still gets them (no await follows the group).
  EXPECT_EQ(tally.started.load(), 1);
  EXPECT_EQ(tally.ended.load(), 1);
  // The size stays 0 if the assignment in settle_into did not happen, so it is checked before the
  // loop, which would otherwise pass without testing anything.
  ASSERT_EQ(out.size(), 3u);
  for (const Settled<int>& s : out) {
    ASSERT_FALSE(s);
    // Both kinds look alike to the caller: the branch cut off in its sleep and those that did not
    // start each hold a cancellation error.
    EXPECT_TRUE(is_cancellation(s.error()));
  }
}

}  // namespace
}  // namespace lumivane::runtime
