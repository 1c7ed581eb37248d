/*
 * Checks who gets a reader-writer lock, in what order, and that an aborted waiter does not keep
 * it. The test thread usually takes the lock first with a try call, spawns coroutines that must
 * queue, and watches waiting() until each has arrived before it spawns the next or lets go.
 * Releasing the held guard then passes the lock to the runtime thread, where the coroutines log
 * what they see. Tests end with a fresh try call where a leaked grant would show up as a refusal.
 */
#include "runtime/rwlock.hpp"

#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime_test_util.hpp"

#include <gtest/gtest.h>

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

// Takes the write lock, logs, holds it for `hold` on `clock`, logs again.
awaitable<void> write_and_hold(RwLock<int>* lock, ManualClock* clock, Clock::duration hold, EventLog* log,
                               std::string name) {
  // The guard lives in the coroutine frame, so the lock is released when the frame ends, after the
  // second log entry or on an abort.
  auto guard = co_await lock->write();
  *guard += 1;
  log->add(name + "+");
  co_await clock->sleep(hold);
  log->add(name + "-");
}

awaitable<void> read_and_log(RwLock<int>* lock, EventLog* log, std::string name) {
  auto guard = co_await lock->read();
  // Logs the value as well, which shows whether a writer got in before this reader.
  log->add(name + "=" + std::to_string(*guard));
}

TEST_F(RuntimeTest, QueuedWriterHoldsBackLaterReaders) {
  RwLock<int> lock(0);
  ManualClock clock;
  EventLog log;

  auto first_reader = lock.try_read();
  ASSERT_TRUE(first_reader);
  TaskHandle w = spawn(rt.executor(), write_and_hold(&lock, &clock, 1s, &log, "W"));
  // The writer must be in the queue before the reader is spawned, or the arrival order would be
  // left to chance.
  ASSERT_TRUE(wait_until([&] { return lock.waiting() == 1; }));
  EXPECT_FALSE(lock.try_read());  // a queued writer blocks new readers
  TaskHandle r = spawn(rt.executor(), read_and_log(&lock, &log, "R2"));
  ASSERT_TRUE(wait_until([&] { return lock.waiting() == 2; }));
  EXPECT_TRUE(log.events().empty());

  first_reader->unlock();  // released on the test thread
  // The writer logs before it sleeps, so once it is parked the log can be read without polling.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(log.events(), (Events{"W+"}));  // the writer holds it; R2 still waits
  EXPECT_EQ(lock.waiting(), 1u);

  clock.advance(1s);
  EXPECT_TRUE(rt.block_on(r.join()).completed());
  EXPECT_TRUE(rt.block_on(w.join()).completed());
  // R2=1 shows that the reader came after the writer's increment of the initial 0.
  EXPECT_EQ(log.events(), (Events{"W+", "W-", "R2=1"}));
}

TEST_F(RuntimeTest, WritersAreServedInArrivalOrder) {
  RwLock<int> lock(0);
  ManualClock clock;
  EventLog log;
  auto held = lock.try_write();
  ASSERT_TRUE(held);
  std::vector<TaskHandle> tasks;
  for (std::string name : {"A", "B", "C"}) {
    // A hold of 0s needs no advance of the clock. Overlapping writers would break up the plus and
    // minus pairs in the log.
    tasks.push_back(spawn(rt.executor(), write_and_hold(&lock, &clock, 0s, &log, name)));
    // Waits for the queue to reach 1, 2 and 3 in turn, which fixes the arrival order as A, B, C.
    ASSERT_TRUE(wait_until([&] { return lock.waiting() == tasks.size(); }));
  }
  held->unlock();
  for (auto& t : tasks) EXPECT_TRUE(rt.block_on(t.join()).completed());
  EXPECT_EQ(log.events(), (Events{"A+", "A-", "B+", "B-", "C+", "C-"}));
  // Three writers added one each. The temporary guard lives until the end of this statement, long
  // enough for the read.
  EXPECT_EQ(*lock.try_read().value(), 3);
}

TEST(RwLockTry, ManyReadersOrOneWriter) {
  RwLock<std::string> lock("settings");
  {
    auto r1 = lock.try_read();
    auto r2 = lock.try_read();
    ASSERT_TRUE(r1 && r2);
    // The first star opens the optional and the second reaches the value through the guard.
    EXPECT_EQ(**r1, "settings");
    EXPECT_EQ((*r2)->size(), 8u);
    EXPECT_FALSE(lock.try_write());
  }
  {
    auto w = lock.try_write();
    ASSERT_TRUE(w);
    **w = "changed";
    EXPECT_FALSE(lock.try_read());
    EXPECT_FALSE(lock.try_write());
    // Moving a guard keeps the lock held exactly once.
    RwLockWriteGuard<std::string> moved = std::move(*w);
    // Ownership went to `moved`, so destroying the old guard later must not release the lock a
    // second time.
    EXPECT_FALSE(w->owns_lock());
    EXPECT_FALSE(lock.try_read());
    moved.unlock();
    EXPECT_FALSE(moved.owns_lock());
  }
  EXPECT_EQ(**lock.try_read(), "changed");
  EXPECT_TRUE(lock.try_write());
}

TEST_F(RuntimeTest, AbortWhileWaitingLeavesTheQueueWithoutTheLock) {
  RwLock<int> lock(0);
  EventLog log;
  auto held = lock.try_write();
  ASSERT_TRUE(held);
  TaskHandle r = spawn(rt.executor(), read_and_log(&lock, &log, "R"));
  ASSERT_TRUE(wait_until([&] { return lock.waiting() == 1; }));
  // The test still holds the lock, so the reader can leave the queue only through this abort.
  r.abort();
  EXPECT_TRUE(rt.block_on(r.join()).aborted());
  EXPECT_EQ(lock.waiting(), 0u);
  held->unlock();
  EXPECT_TRUE(lock.try_write());  // nothing leaked
  EXPECT_TRUE(log.events().empty());
}

TEST_F(RuntimeTest, AbortedQueuedWriterLetsTheReadersBehindItIn) {
  RwLock<int> lock(5);
  ManualClock clock;
  EventLog log;
  auto reader = lock.try_read();
  ASSERT_TRUE(reader);
  TaskHandle w = spawn(rt.executor(), write_and_hold(&lock, &clock, 1s, &log, "W"));
  ASSERT_TRUE(wait_until([&] { return lock.waiting() == 1; }));
  // This reader could share the lock with the one already held. It queues only because of the
  // writer ahead of it.
  TaskHandle r = spawn(rt.executor(), read_and_log(&lock, &log, "R2"));
  ASSERT_TRUE(wait_until([&] { return lock.waiting() == 2; }));

  w.abort();
  EXPECT_TRUE(rt.block_on(w.join()).aborted());
  // R2 now shares the lock with the reader the test still holds.
  EXPECT_TRUE(rt.block_on(r.join()).completed());
  // The value is still 5: the aborted writer did not get to its increment.
  EXPECT_EQ(log.events(), (Events{"R2=5"}));
  reader->unlock();
  EXPECT_TRUE(lock.try_write());
}

awaitable<void> read_then_sleep(RwLock<int>* lock, ManualClock* clock) {
  // Keeps the read lock during the sleep, so an abort there must release it while the frame
  // unwinds.
  auto guard = co_await lock->read();
  co_await clock->sleep(1h);
}

TEST_F(RuntimeTest, AbortRacingWithTheGrantNeverLeaksTheLock) {
  RwLock<int> lock(0);
  ManualClock clock;
  // The outcome of the race varies, so it is repeated. The abort may arrive before the task
  // resumes with the lock or once it sleeps while holding it; both must end as aborted.
  for (int i = 0; i < 200; ++i) {
    auto held = lock.try_write();
    ASSERT_TRUE(held);
    TaskHandle t = spawn(rt.executor(), read_then_sleep(&lock, &clock));
    ASSERT_TRUE(wait_until([&] { return lock.waiting() == 1; }));
    held->unlock();  // grants the read lock to the task...
    t.abort();       // ...while it is being aborted
    EXPECT_TRUE(rt.block_on(t.join()).aborted());
    // Taken after the join, when the task has ended. The temporary guard is dropped at once, so
    // the next round can lock again.
    ASSERT_TRUE(lock.try_write()) << "iteration " << i;
  }
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace lumivane::runtime
