/*
 * Exercises starting and stopping a runtime and moving work between its threads and others.
 * block_on carries a coroutine from the test thread to the runtime thread and blocks until a value
 * or an exception comes back; spawn_blocking goes the other way, running a plain function
 * elsewhere and resuming the coroutine on the runtime thread. Fixture tests get a runtime that is
 * already started, while the others build their own because starting, stopping or the number of
 * relay loops is what they check. Destructors that set atomic flags tell the test thread when a
 * coroutine frame has ended.
 */
#include "runtime/runtime.hpp"

#include "runtime/rwlock.hpp"
#include "runtime/task.hpp"
#include "runtime_test_util.hpp"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <utility>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <memory>

namespace lumivane::runtime {
namespace {

using boost::asio::awaitable;
using testing::RuntimeTest;
using testing::wait_until;

awaitable<int> add(int a, int b) { co_return a + b; }

// The unreachable co_return makes this a coroutine. Without it the exception would leave the call
// itself instead of travelling through the awaitable.
awaitable<void> fail_with(std::string message) {
  throw std::runtime_error(message);
  co_return;
}

// Waiting here would block the very thread that has to run add(), so block_on must refuse with a
// logic_error instead of hanging.
awaitable<bool> block_on_from_inside(Runtime* rt) {
  try {
    rt->block_on(add(1, 2));
  } catch (const std::logic_error&) {
    co_return true;
  }
  co_return false;
}

TEST_F(RuntimeTest, BlockOnReturnsTheValueOrRethrows) {
  EXPECT_EQ(rt.block_on(add(20, 22)), 42);
  try {
    rt.block_on(fail_with("boom"));
    // Reached only when nothing was thrown. The message check below shows that the original
    // exception crossed the threads intact.
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
}

TEST_F(RuntimeTest, BlockOnIsRefusedOnTheRuntimeThread) { EXPECT_TRUE(rt.block_on(block_on_from_inside(&rt))); }

struct SetOnExit {
  std::atomic<bool>* flag;
  ~SetOnExit() { flag->store(true); }
};

awaitable<void> wait_forever(std::atomic<bool>* ended) {
  // Declared before the first await, so its destructor runs however the frame ends, including by
  // cancellation.
  SetOnExit on_exit{ended};
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// A task that hangs fails the call with a message at the limit, and is aborted.
TEST_F(RuntimeTest, BlockOnGivesUpAtItsLimit) {
  std::atomic<bool> ended{false};
  // Far below the timer's hour, so the limit is what ends the call.
  rt.set_block_on_limit(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  try {
    rt.block_on(wait_forever(&ended));
    ADD_FAILURE() << "block_on returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "block_on: the task did not finish within 100 ms");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The flag is set on the runtime thread, hence the polling. The wait also keeps `ended` alive
  // until the frame has written to it.
  EXPECT_TRUE(wait_until([&] { return ended.load(); }));
  EXPECT_EQ(rt.block_on(add(1, 2)), 3);  // the runtime goes on
}

// Walks one runtime through its states. block_on before start and after stop gives a
// runtime_error, while a second start gives a logic_error.
TEST(RuntimeLifecycle, BlockOnNeedsARunningRuntime) {
  Runtime rt;
  EXPECT_FALSE(rt.running());
  EXPECT_THROW(rt.block_on(add(1, 1)), std::runtime_error);
  rt.start();
  EXPECT_TRUE(rt.running());
  EXPECT_THROW(rt.start(), std::logic_error);
  EXPECT_EQ(rt.block_on(add(1, 1)), 2);
  rt.stop();
  rt.stop();  // idempotent
  EXPECT_FALSE(rt.running());
  EXPECT_THROW(rt.block_on(add(1, 1)), std::runtime_error);
}

// The defaults are the opposite of what the test expects, so a flag that was not filled in fails
// the check.
struct BlockingObservation {
  bool before_on_runtime = false;
  bool job_on_runtime = true;
  bool after_on_runtime = false;
  std::string value;
};

awaitable<BlockingObservation> observe_blocking(Runtime* rt) {
  BlockingObservation o;
  o.before_on_runtime = rt->in_runtime_thread();
  bool job_on_runtime = true;
  // The job writes to a local of the suspended frame. The coroutine reads it after co_await has
  // returned, so the two threads do not touch it at the same time.
  auto job = [rt, &job_on_runtime] {
    job_on_runtime = rt->in_runtime_thread();
    return std::string("file contents");
  };
  o.value = co_await spawn_blocking(std::move(job));
  o.job_on_runtime = job_on_runtime;
  o.after_on_runtime = rt->in_runtime_thread();
  co_return o;
}

awaitable<void> blocking_that_throws() {
  // The exception is thrown away from the runtime thread and comes out of the co_await, then out
  // of block_on.
  auto job = []() -> int { throw std::runtime_error("disk on fire"); };
  co_await spawn_blocking(std::move(job));
}

TEST_F(RuntimeTest, SpawnBlockingRunsOffTheRuntimeAndResumesOnIt) {
  BlockingObservation o = rt.block_on(observe_blocking(&rt));
  EXPECT_TRUE(o.before_on_runtime);
  EXPECT_FALSE(o.job_on_runtime);
  EXPECT_TRUE(o.after_on_runtime);
  EXPECT_EQ(o.value, "file contents");

  EXPECT_THROW(rt.block_on(blocking_that_throws()), std::runtime_error);
}

// Records that the coroutine frame holding it was destroyed.
struct FrameProbe {
  std::atomic<bool>* destroyed;
  ~FrameProbe() { destroyed->store(true); }
};

awaitable<void> read_forever(RwLock<int>* lock, std::atomic<bool>* destroyed, std::atomic<bool>* got_it) {
  // Built before the lock is requested, so it also reports a frame destroyed while waiting.
  // `got_it` changes only if the coroutine is resumed with the lock.
  FrameProbe probe{destroyed};
  auto guard = co_await lock->read();
  got_it->store(true);
}

TEST(RuntimeLifecycle, DestroyingTheRuntimeTearsDownSuspendedTasks) {
  // Parked in the lock's queue, or already granted the lock but never resumed: either way the
  // frame is destroyed (not leaked) and the lock ends up free.
  for (bool granted_before_teardown : {false, true}) {
    SCOPED_TRACE(granted_before_teardown ? "granted" : "queued");
    // The lock and both flags live outside the runtime's scope because tearing down the frame
    // still uses them.
    RwLock<int> lock(0);
    std::atomic<bool> destroyed{false};
    std::atomic<bool> got_it{false};
    // Holding the write lock is what makes the reader queue up.
    auto writer = lock.try_write();
    ASSERT_TRUE(writer);
    {
      Runtime rt;
      rt.start();
      spawn(rt.executor(), read_forever(&lock, &destroyed, &got_it));
      ASSERT_TRUE(wait_until([&] { return lock.waiting() == 1; }));
      // The loop is stopped before the unlock, so a grant made now cannot resume the reader.
      // Destroying the runtime then has to give the granted lock back.
      rt.stop();
      if (granted_before_teardown) writer->unlock();
    }
    EXPECT_TRUE(destroyed.load());
    EXPECT_FALSE(got_it.load());
    EXPECT_EQ(lock.waiting(), 0u);
    // In the granted case this guard was already unlocked, and a second unlock is expected to
    // change nothing. A read grant left behind would make the try_write below fail.
    writer->unlock();
    EXPECT_TRUE(lock.try_write());
  }
}

// The thread a task runs on, as seen from inside it.
awaitable<std::thread::id> thread_of_task() { co_return std::this_thread::get_id(); }

// A task that sleeps for an hour: only stopping the runtime ends it.
awaitable<void> sleep_long(std::shared_ptr<std::atomic<bool>> started) {
  // `started` is shared with the test, so the flag lasts as long as either side needs it. It is
  // set just before the long wait.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  *started = true;
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// block_on runs its coroutine on the home thread, so a second task is needed to reach `where`. Its
// result is awaited back here.
awaitable<std::thread::id> thread_of(boost::asio::any_io_executor where) {
  ValueTaskHandle<std::thread::id> task = spawn(where, thread_of_task());
  co_return co_await task.result();
}

TEST(RuntimeRelayLoops, EachLoopIsAThreadOfItsOwnTakenInTurn) {
  // With no relay loops the relay executor is the main one, so callers need no special case.
  Runtime none;
  none.start();
  EXPECT_EQ(none.relay_loop_count(), 0u);
  EXPECT_TRUE(none.relay_executor() == none.executor());
  none.stop();

  Runtime rt(2);
  rt.start();
  ASSERT_EQ(rt.relay_loop_count(), 2u);
  const std::thread::id home = rt.block_on(thread_of_task());
  std::vector<std::thread::id> seen;
  // Two loops and four calls give the pattern first, second, first, second. One call is made at a
  // time, so the turn order is fixed.
  for (int i = 0; i < 4; ++i) seen.push_back(rt.block_on(thread_of(rt.relay_executor())));
  EXPECT_NE(seen[0], home);
  EXPECT_NE(seen[1], home);
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_EQ(seen[2], seen[0]);  // round robin
  EXPECT_EQ(seen[3], seen[1]);

  // Stopping joins the relay threads too, with a task still suspended on one of them.
  auto started = std::make_shared<std::atomic<bool>>(false);
  spawn(rt.relay_executor(), sleep_long(started));
  ASSERT_TRUE(wait_until([&] { return started->load(); }));
  rt.stop();
  EXPECT_FALSE(rt.running());
}

// The setting is read from the process environment, so the test clears the variable again when it
// is done.
TEST(RuntimeRelayLoops, TheEnvironmentChoosesHowManyAndNoneIsTheDefault) {
  const std::size_t per_core = Runtime::per_core_relay_loops();
  EXPECT_GE(per_core, 1u);
  EXPECT_LE(per_core, 8u);
  // 3 and 64 are taken as they are. 65 falls back to 0 instead of being cut to 64, and text with a
  // number at the front, such as 2x, counts as no number at all.
  const std::pair<const char*, std::size_t> cases[] = {
      {nullptr, 0}, {"", 0}, {"0", 0}, {"3", 3}, {"64", 64}, {"65", 0}, {"auto", per_core}, {"two", 0}, {"2x", 0},
  };
  for (const auto& [value, expected] : cases) {
    if (value == nullptr)
      ::unsetenv("LUMIVANE_RELAY_LOOPS");
    else
      ::setenv("LUMIVANE_RELAY_LOOPS", value, 1);
    EXPECT_EQ(Runtime::default_relay_loops(), expected) << (value ? value : "(unset)");
  }
  ::unsetenv("LUMIVANE_RELAY_LOOPS");
}

}  // namespace
}  // namespace lumivane::runtime
