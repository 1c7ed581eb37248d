/*
 * Runs coroutines on one main event loop and optional relay loops, each with its own thread, and
 * hands blocking jobs to a separate process-wide pool. start() gives each loop a work guard and a
 * thread; stop() drops the guards, stops the loops, joins the threads and then releases block_on
 * calls that still wait. block_on_void() spawns a task on the main loop and sleeps on a condition
 * variable until the completion handler, the stop flag or the time limit ends the wait.
 * run_blocking() queues a job and suspends its coroutine until a pool thread wakes it.
 */
#include "runtime/runtime.hpp"

#include "runtime/waiter.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include "support/log.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lumivane::runtime {

namespace asio = boost::asio;

namespace {

// Shared between the runtime and its pending block_on calls.
struct BlockOnSync {
  // Guards stopped and also the fields of each BlockOnResult tied to this object.
  std::mutex mutex;
  std::condition_variable cv;
  bool stopped = false;
};

struct BlockOnResult {
  bool done = false;
  bool destroyed = false;  // the task was torn down before it finished
  std::exception_ptr error;
};

// Completion handler of a block_on task. It reports once: either asio calls it with the task's
// outcome, or it is destroyed uncalled and its destructor reports the task as torn down, so the
// waiting thread is released in both cases.
struct BlockOnDone {
  std::shared_ptr<BlockOnSync> sync;
  std::shared_ptr<BlockOnResult> result;
  std::shared_ptr<asio::cancellation_signal> cancel;  // kept until the task is done with it

  BlockOnDone(std::shared_ptr<BlockOnSync> s, std::shared_ptr<BlockOnResult> r,
              std::shared_ptr<asio::cancellation_signal> c)
      : sync(std::move(s)), result(std::move(r)), cancel(std::move(c)) {}
  // Moving empties the source's sync, which keeps the destructor of a moved-from handler from
  // reporting.
  BlockOnDone(BlockOnDone&&) noexcept = default;
  BlockOnDone& operator=(BlockOnDone&&) = delete;
  ~BlockOnDone() {
    if (sync) complete(nullptr, true);
  }
  void operator()(std::exception_ptr error) { complete(error, false); }

  void complete(std::exception_ptr error, bool destroyed) {
    // Emptying the member marks this handler as used, so the destructor that follows a normal call
    // does nothing.
    std::shared_ptr<BlockOnSync> s = std::move(sync);
    std::lock_guard lk(s->mutex);
    result->done = true;
    result->destroyed = destroyed;
    result->error = error;
    s->cv.notify_all();
  }
};

// Linux accepts at most 15 characters here and refuses longer names, so keep new thread names
// within that.
void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Runs `ctx` until it is stopped; an exception that escapes a handler is logged and the loop goes
// on.
void run_loop(asio::io_context& ctx, const char* name) {
  name_this_thread(name);
  for (;;) {
    try {
      // Returns normally once the context is stopped; the work guard set in start() keeps it from
      // returning merely because the loop is idle. After an exception, run() may be called again
      // without a restart.
      ctx.run();
      return;
    } catch (const std::exception& e) {
      support::log_error("lumivane::runtime", "unhandled exception in a handler", {{"error", e.what()}});
    } catch (...) {
      support::log_error("lumivane::runtime", "unhandled non-standard exception in a handler");
    }
  }
}

// One relay loop: its io_context and the thread that runs it.
struct RelayLoop {
  asio::io_context ctx{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
};

}  // namespace

struct Runtime::Impl {
  asio::io_context ctx{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  // Declared after `ctx`, so destroyed before it: a relay's coroutines may still hand work to
  // the runtime's loop while they are torn down.
  std::vector<std::unique_ptr<RelayLoop>> relays;
  mutable std::atomic<std::size_t> next_relay{0};
  // Guards started, stopped and block_on_limit.
  std::mutex state_mutex;
  bool started = false;
  bool stopped = false;
  std::shared_ptr<BlockOnSync> sync = std::make_shared<BlockOnSync>();
  std::chrono::milliseconds block_on_limit{std::chrono::seconds(60)};

  ~Impl() {
    // Relay coroutines first, while the runtime's loop they may post to still exists.
    relays.clear();
  }

  // Reads relays without a lock: the constructor fills the vector, and it keeps its size until
  // Impl is destroyed.
  bool on_a_relay_thread() const {
    for (const auto& relay : relays)
      if (relay->ctx.get_executor().running_in_this_thread()) return true;
    return false;
  }

  void run() { run_loop(ctx, "lumivane-rt"); }
};

Runtime::Runtime(std::size_t relay_loops) : impl_(std::make_unique<Impl>()) {
  // The loops exist from here on but have no threads yet, so work posted to a relay executor
  // before start() waits in its queue.
  impl_->relays.reserve(relay_loops);
  for (std::size_t i = 0; i < relay_loops; ++i) impl_->relays.push_back(std::make_unique<RelayLoop>());
}

Runtime::~Runtime() { stop(); }

void Runtime::start() {
  std::lock_guard lk(impl_->state_mutex);
  // A runtime that was stopped before it ever started is refused as well.
  if (impl_->started || impl_->stopped) throw std::logic_error("runtime already started");
  impl_->started = true;
  // Must come before the thread starts: with no guard and no work queued, run() would return at
  // once and the thread would end.
  impl_->work.emplace(impl_->ctx.get_executor());
  Impl* impl = impl_.get();
  impl_->thread = std::thread([impl] { impl->run(); });
  for (auto& relay : impl_->relays) {
    relay->work.emplace(relay->ctx.get_executor());
    RelayLoop* loop = relay.get();
    relay->thread = std::thread([loop] { run_loop(loop->ctx, "lumivane-relay"); });
  }
}

void Runtime::stop() {
  // A loop's own thread would have to join itself below, so both kinds are turned away before any
  // state changes.
  if (in_runtime_thread()) throw std::logic_error("Runtime::stop called on the runtime thread");
  if (impl_->on_a_relay_thread()) throw std::logic_error("Runtime::stop called on a relay thread");
  {
    std::lock_guard lk(impl_->state_mutex);
    if (impl_->stopped) return;
    // The lock covers only the flag. It is free again before the joins, because a handler still
    // finishing on a loop may call running(), which takes the same mutex.
    impl_->stopped = true;
  }
  impl_->work.reset();
  // Drops out of run() after the current handler; queued handlers stay unrun until the context is
  // destroyed.
  impl_->ctx.stop();
  for (auto& relay : impl_->relays) {
    relay->work.reset();
    relay->ctx.stop();
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  for (auto& relay : impl_->relays)
    if (relay->thread.joinable()) relay->thread.join();
  {
    std::lock_guard lk(impl_->sync->mutex);
    // Set after the joins, so a task that finished in the loop's last moments has already recorded
    // its result. Taking the mutex keeps a waiter from missing the change between its test and its
    // sleep.
    impl_->sync->stopped = true;
  }
  impl_->sync->cv.notify_all();
}

asio::any_io_executor Runtime::executor() const { return impl_->ctx.get_executor(); }

asio::any_io_executor Runtime::relay_executor() const {
  if (impl_->relays.empty()) return executor();
  // With 3 loops, successive calls pick 0, 1, 2, 0. Relaxed order is enough, as the counter
  // publishes no other data.
  const std::size_t i = impl_->next_relay.fetch_add(1, std::memory_order_relaxed) % impl_->relays.size();
  return impl_->relays[i]->ctx.get_executor();
}

std::size_t Runtime::relay_loop_count() const { return impl_->relays.size(); }

std::size_t Runtime::default_relay_loops() {
  const char* env = std::getenv("LUMIVANE_RELAY_LOOPS");
  if (env == nullptr || *env == '\0') return 0;
  if (std::string_view(env) == "auto") return per_core_relay_loops();
  char* end = nullptr;
  const unsigned long n = std::strtoul(env, &end, 10);
  // The whole string must be a number: "12" gives 12, while "12x" leaves end at the x and "65" is
  // over the bound, so both give 0.
  if (end != nullptr && *end == '\0' && n <= 64) return static_cast<std::size_t>(n);
  return 0;
}

std::size_t Runtime::per_core_relay_loops() {
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is unknown. 0 or 1 cores give 1 loop, 4
  // give 3, and 16 give 15, which is then cut to 8.
  const std::size_t beside_runtime = cores > 1 ? cores - 1 : 1;
  return std::min<std::size_t>(beside_runtime, 8);
}

bool Runtime::running() const {
  std::lock_guard lk(impl_->state_mutex);
  return impl_->started && !impl_->stopped;
}

bool Runtime::in_runtime_thread() const { return impl_->ctx.get_executor().running_in_this_thread(); }

void Runtime::set_block_on_limit(std::chrono::milliseconds limit) {
  std::lock_guard lk(impl_->state_mutex);
  impl_->block_on_limit = limit;
}

void Runtime::block_on_void(asio::awaitable<void> task) {
  if (in_runtime_thread()) throw std::logic_error("block_on called on the runtime thread");
  if (!running()) throw std::runtime_error("the runtime is not running");
  std::chrono::milliseconds limit;
  {
    std::lock_guard lk(impl_->state_mutex);
    limit = impl_->block_on_limit;
  }
  // Shared with the handler because the task may outlive this call when the limit runs out.
  auto result = std::make_shared<BlockOnResult>();
  std::shared_ptr<BlockOnSync> sync = impl_->sync;
  // The signal lives as long as the task may: it is only touched on the runtime thread.
  auto cancel = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(impl_->ctx, std::move(task),
                 asio::bind_cancellation_slot(cancel->slot(), BlockOnDone(sync, result, cancel)));
  std::unique_lock lk(sync->mutex);
  const auto finished = [&] { return result->done || sync->stopped; };
  if (!sync->cv.wait_for(lk, limit, finished)) {
    lk.unlock();
    // Posted, since a cancellation signal must not be emitted while the loop's thread may be using
    // its slot. The lock is released first and taken again for the second wait.
    asio::post(impl_->ctx, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
    lk.lock();
    // Gives the aborted task up to 5 seconds to unwind. The call fails with the timeout error even
    // if the task finishes in this time.
    sync->cv.wait_for(lk, std::chrono::seconds(5), finished);
    throw std::runtime_error("block_on: the task did not finish within " + std::to_string(limit.count()) + " ms");
  }
  // done is tested before anything else, so a task that finished just before a stop still delivers
  // its result.
  if (!result->done) throw std::runtime_error("the runtime stopped before the task finished");
  if (result->destroyed) throw std::runtime_error("the task was destroyed before it finished");
  if (result->error) std::rethrow_exception(result->error);
}

namespace detail {

namespace {

// Grows up to MAX_THREADS workers as jobs queue up; workers stay for the life of the process
// (the pool is never destroyed, so exiting never waits for a stuck job).
class BlockingPool {
 public:
  static BlockingPool& instance() {
    static BlockingPool* pool = new BlockingPool;
    return *pool;
  }

  void submit(std::function<void()> job) {
    std::lock_guard lk(mutex_);
    jobs_.push_back(std::move(job));
    // idle_ falls only when a woken worker gets the mutex back, so it is compared with the whole
    // queue. With one idle worker, two quick submits leave 2 jobs against 1 idle, and the second
    // starts a new thread. At the thread cap, a job waits until a worker is free.
    if (jobs_.size() > idle_ && threads_ < MAX_THREADS) {
      ++threads_;
      std::thread([this] { worker(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

 private:
  static constexpr std::size_t MAX_THREADS = 8;

  void worker() {
    name_this_thread("lumivane-block");
    std::unique_lock lk(mutex_);
    for (;;) {
      ++idle_;
      // Tests the queue before sleeping, so a job queued while all workers were busy is picked up
      // without a further notify.
      cv_.wait(lk, [&] { return !jobs_.empty(); });
      --idle_;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      // Destroys the callable while the mutex is free, as its captures may run code of their own
      // on destruction.
      job = nullptr;
      lk.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

// The caller stops waiting when aborted; the job itself cannot be interrupted.
struct BlockingWaiter final : Waiter {
  // There is no queue entry to remove, so giving up the wait always succeeds.
  bool withdraw() override { return true; }
};

struct PoolTask {
  std::shared_ptr<BlockingJob> job;
  std::shared_ptr<Waiter> waiter;
  // Lets go of everything before waking the caller: once woken, the caller and its execution
  // context may be gone.
  void operator()() {
    std::shared_ptr<BlockingJob> j = std::move(job);
    std::shared_ptr<Waiter> w = std::move(waiter);
    j->run();
    // The result is not lost: spawn_blocking() holds its own reference to the job and reads the
    // value or error from it.
    j.reset();
    w->wake();
  }
};

void submit_blocking(std::shared_ptr<BlockingJob> job, std::shared_ptr<Waiter> waiter) {
  BlockingPool::instance().submit(PoolTask{std::move(job), std::move(waiter)});
}

}  // namespace

asio::awaitable<void> run_blocking(std::shared_ptr<BlockingJob> job) {
  auto waiter = std::make_shared<BlockingWaiter>();
  // The waiter is shared with the pool, so it outlives this coroutine if the wait is abandoned
  // while the job runs. The job may also finish before wait() below is reached.
  submit_blocking(std::move(job), waiter);
  co_await waiter->wait();
}

}  // namespace detail

}  // namespace lumivane::runtime
