/*
 * Follows tasks from spawn to their end and checks what handles report about them. spawn queues a
 * coroutine and returns a handle at once; through it the test joins, aborts or fetches a value,
 * and block_on brings the answer back to the test thread. join() reports completion, failure or
 * abort as data, while result() hands over the value or throws. Tests that abort a sleeping or
 * blocked task first wait for a sign that it has started, since an earlier abort would stop it
 * before its first line. The flags and clocks belong to the tests, so tasks must be done with them
 * before the test returns.
 */
#include "runtime/task.hpp"

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime_test_util.hpp"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace lumivane::runtime {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::RuntimeTest;
using testing::wait_until;

// The counter tells a task that ran from one that was stopped before its first line.
awaitable<void> finish_quietly(std::atomic<int>* runs) {
  runs->fetch_add(1);
  co_return;
}

// The co_return after the throw turns this into a coroutine, so the error belongs to the task and
// not to the code that spawns it.
awaitable<void> fail_with(std::string message) {
  throw std::runtime_error(message);
  co_return;
}

// Sets `started`, sleeps on `clock`, then sets `after` (which an abort must prevent).
awaitable<void> sleep_then_mark(Clock* clock, Clock::duration d, std::atomic<bool>* started, std::atomic<bool>* after) {
  started->store(true);
  co_await clock->sleep(d);
  after->store(true);
}

awaitable<int> answer() { co_return 42; }

awaitable<int> answer_after_sleep(Clock* clock) {
  co_await clock->sleep(1h);
  co_return 7;
}

awaitable<int> int_failure() {
  throw std::out_of_range("no such model");
  co_return 0;
}

TEST_F(RuntimeTest, JoinTellsHowTheTaskEnded) {
  std::atomic<int> runs{0};
  TaskHandle ok = spawn(rt.executor(), finish_quietly(&runs));
  // join() itself does not throw for a failed task; the exception is carried in `error`.
  TaskResult r = rt.block_on(ok.join());
  EXPECT_TRUE(r.completed());
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(ok.finished());
  EXPECT_EQ(runs.load(), 1);

  TaskHandle bad = spawn(rt.executor(), fail_with("provider unreachable"));
  r = rt.block_on(bad.join());
  // Has to stop the test on failure, because rethrowing an empty exception pointer is undefined.
  ASSERT_TRUE(r.failed());
  try {
    std::rethrow_exception(r.error);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "provider unreachable");
  }
  // A second join gives the same answer.
  EXPECT_TRUE(rt.block_on(bad.join()).failed());
}

TEST_F(RuntimeTest, AbortStopsASleepingTaskAtItsAwait) {
  std::atomic<bool> started{false}, after{false};
  TaskHandle h = spawn(rt.executor(), sleep_then_mark(&system_clock(), 60s, &started, &after));
  ASSERT_TRUE(wait_until([&] { return started.load(); }));
  EXPECT_FALSE(h.finished());
  h.abort();
  // Returns long before the 60 real seconds are over, because the abort interrupts the sleep.
  TaskResult r = rt.block_on(h.join());
  EXPECT_TRUE(r.aborted());
  EXPECT_TRUE(h.finished());
  EXPECT_FALSE(after.load());
}

awaitable<bool> spawn_and_abort_at_once(std::atomic<int>* runs) {
  TaskHandle h = spawn(co_await boost::asio::this_coro::executor, finish_quietly(runs));
  // spawn has only queued the task, and this coroutine occupies the runtime thread until it
  // awaits. The abort therefore comes before the first line of finish_quietly.
  h.abort();
  TaskResult r = co_await h.join();
  co_return r.aborted();
}

// Only deterministic on the runtime thread: from another thread the abort races with the start.
TEST_F(RuntimeTest, TaskAbortedRightAfterSpawnNeverRuns) {
  std::atomic<int> runs{0};
  EXPECT_TRUE(rt.block_on(spawn_and_abort_at_once(&runs)));
  EXPECT_EQ(runs.load(), 0);
}

// What spawn_now() left behind when it returned: whether each task had run, and had finished.
struct StartedAtOnce {
  bool sleeper_started = false;
  bool sleeper_finished = true;
  int quick_runs = 0;
};

awaitable<StartedAtOnce> spawn_now_and_look(std::atomic<bool>* started, std::atomic<bool>* after,
                                            std::atomic<int>* runs) {
  const auto executor = co_await boost::asio::this_coro::executor;
  StartedAtOnce seen;
  TaskHandle sleeper = spawn_now(executor, sleep_then_mark(&system_clock(), 60s, started, after));
  // No await lies between spawn_now and this read, so whatever is seen here was done inside that
  // call.
  seen.sleeper_started = started->load();
  seen.sleeper_finished = sleeper.finished();
  TaskHandle quick = spawn_now(executor, finish_quietly(runs));
  seen.quick_runs = runs->load();
  // The sleeper's frame points to flags of the test, so it is aborted and joined before this
  // coroutine returns.
  sleeper.abort();
  // EXPECT is used because ASSERT contains a plain return, which a coroutine does not allow.
  EXPECT_TRUE((co_await sleeper.join()).aborted());
  EXPECT_TRUE((co_await quick.join()).completed());
  co_return seen;
}

TEST_F(RuntimeTest, SpawnNowRunsTheTaskUpToItsFirstWait) {
  std::atomic<bool> started{false}, after{false};
  std::atomic<int> runs{0};
  const StartedAtOnce seen = rt.block_on(spawn_now_and_look(&started, &after, &runs));
  EXPECT_TRUE(seen.sleeper_started);
  EXPECT_FALSE(seen.sleeper_finished);
  EXPECT_EQ(seen.quick_runs, 1);
  EXPECT_FALSE(after.load());
}

TEST_F(RuntimeTest, AbortingAFinishedTaskChangesNothing) {
  std::atomic<int> runs{0};
  TaskHandle h = spawn(rt.executor(), finish_quietly(&runs));
  ASSERT_TRUE(rt.block_on(h.join()).completed());
  // The outcome is fixed once the task has ended. Neither way of aborting may turn completed into
  // aborted.
  h.abort();
  h.abort_handle().abort();
  EXPECT_TRUE(rt.block_on(h.join()).completed());
}

TEST_F(RuntimeTest, DroppingEveryHandleDoesNotAbort) {
  ManualClock clock;
  std::atomic<bool> started{false}, after{false};
  {
    TaskHandle h = spawn(rt.executor(), sleep_then_mark(&clock, 5s, &started, &after));
    AbortHandle a = h.abort_handle();
  }
  // Both handles are gone by now, so a sleeper in the queue shows that the task carried on without
  // them.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(5s);
  // With no handle left to join, the flag is the only sign of the task's end.
  EXPECT_TRUE(wait_until([&] { return after.load(); }));
}

TEST_F(RuntimeTest, AbortHandleWorksFromAnotherThread) {
  ManualClock clock;
  std::atomic<bool> started{false}, after{false};
  TaskHandle h = spawn(rt.executor(), sleep_then_mark(&clock, 1h, &started, &after));
  AbortHandle a = h.abort_handle();
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The handle is captured by value; the copy acts on the same task. Joining the thread makes sure
  // that the abort has been requested before the test goes on.
  std::thread([a] { a.abort(); }).join();
  EXPECT_TRUE(rt.block_on(h.join()).aborted());
  EXPECT_TRUE(a.finished());
  EXPECT_EQ(clock.sleepers(), 0u);  // the sleep left the clock's queue
  // Passes the 1h deadline, so a sleep that was still registered would wake now and set `after`.
  clock.advance(2h);
  EXPECT_FALSE(after.load());
}

TEST_F(RuntimeTest, EveryJoinerIsWokenWhenTheTaskEnds) {
  ManualClock clock;
  std::atomic<bool> started{false}, after{false};
  TaskHandle h = spawn(rt.executor(), sleep_then_mark(&clock, 1s, &started, &after));
  // The wait below covers only the sleeping task, so a joiner may begin before or after it ends.
  // The answer must be the same in both cases.
  ValueTaskHandle<TaskResult> j1 = spawn(rt.executor(), h.join());
  ValueTaskHandle<TaskResult> j2 = spawn(rt.executor(), h.join());
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1s);
  EXPECT_TRUE(rt.block_on(j1.result()).completed());
  EXPECT_TRUE(rt.block_on(j2.result()).completed());
}

TEST_F(RuntimeTest, ValueTasksHandBackTheirResult) {
  // The handle is a temporary that lives until the end of the statement, so it outlasts the wait
  // for the result.
  EXPECT_EQ(rt.block_on(spawn(rt.executor(), answer()).result()), 42);
  EXPECT_THROW(rt.block_on(spawn(rt.executor(), int_failure()).result()), std::out_of_range);

  ManualClock clock;
  ValueTaskHandle<int> slow = spawn(rt.executor(), answer_after_sleep(&clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  slow.abort();
  // An aborted task has no value to hand back, so result() throws where join() would report the
  // abort.
  EXPECT_THROW(rt.block_on(slow.result()), TaskAborted);
}

awaitable<void> wait_for_blocking_job(std::atomic<bool>* job_started, std::atomic<bool>* release,
                                      std::atomic<bool>* job_done, std::atomic<bool>* after) {
  // Captures the flags by pointer and nothing from the frame, because the job goes on after an
  // abort has destroyed that frame.
  auto job = [job_started, release, job_done] {
    job_started->store(true);
    // Held until the test lets go (bounded, so a failing test cannot hang the pool).
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!release->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    job_done->store(true);
  };
  co_await spawn_blocking(std::move(job));
  after->store(true);
}

TEST_F(RuntimeTest, AbortWhileWaitingForABlockingJob) {
  std::atomic<bool> job_started{false}, release{false}, job_done{false}, after{false};
  TaskHandle h = spawn(rt.executor(), wait_for_blocking_job(&job_started, &release, &job_done, &after));
  // The job must already be running; otherwise the test would not cover an abort during the job.
  ASSERT_TRUE(wait_until([&] { return job_started.load(); }));
  h.abort();
  // The task ends while the job still runs.
  EXPECT_TRUE(rt.block_on(h.join()).aborted());
  // `release` is still false, so the job is still in its loop and the join cannot have waited for
  // it.
  EXPECT_FALSE(job_done.load());
  // The job itself cannot be interrupted; it finishes on the pool and its result is dropped.
  release.store(true);
  // The job uses flags on this stack, so the test stays until the job has written the last of
  // them.
  EXPECT_TRUE(wait_until([&] { return job_done.load(); }));
  // Something that should not happen cannot be polled for. The pause gives a coroutine resumed by
  // mistake time to set `after`.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(after.load());
}

// A default handle refers to no task: it counts as finished and ignores aborts. join() throws at
// the call, before anything is awaited.
TEST(TaskHandleEmpty, IsInert) {
  TaskHandle h;
  EXPECT_FALSE(h.valid());
  EXPECT_TRUE(h.finished());
  h.abort();
  AbortHandle a;
  a.abort();
  EXPECT_TRUE(a.finished());
  EXPECT_THROW((void)h.join(), std::logic_error);
}

}  // namespace
}  // namespace lumivane::runtime
