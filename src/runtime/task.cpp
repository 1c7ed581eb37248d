#include "runtime/task.hpp"

#include "runtime/waiter.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "support/log.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace lumivane::runtime {

namespace asio = boost::asio;

namespace detail {

struct TaskState {
  // The executor is kept untracked: abort() may run on any thread, and a work-tracking copy
  // would keep the context busy for as long as a handle lives.
  explicit TaskState(const asio::any_io_executor& e)
      : executor(asio::prefer(e, asio::execution::outstanding_work.untracked)), joiners(mutex) {}

  asio::any_io_executor executor;
  // Touched on the task's executor only: the signal, and whether it was emitted.
  asio::cancellation_signal signal;
  bool emitted = false;

  std::atomic<bool> abort_requested{false};
  std::atomic<bool> finished{false};

  std::mutex mutex;
  TaskResult result;  // guarded by mutex, final once finished
  WaitList joiners;   // guarded by mutex

  void finish(std::exception_ptr error, bool never_ran_to_end) {
    std::vector<std::shared_ptr<Waiter>> wake;
    {
      std::lock_guard lk(mutex);
      if (finished.load()) return;
      if (never_ran_to_end) {
        result.outcome = TaskOutcome::aborted;
      } else if (!error) {
        result.outcome = TaskOutcome::completed;
      } else if (abort_requested.load()) {
        result.outcome = TaskOutcome::aborted;
        result.error = error;
      } else {
        result.outcome = TaskOutcome::failed;
        result.error = error;
      }
      finished.store(true);
      joiners.take_all(wake);
    }
    if (result.failed()) {
      try {
        std::rethrow_exception(result.error);
      } catch (const boost::system::system_error& e) {
        // An operation cut short because its socket or timer went away is an ordinary end.
        const bool ordinary = e.code() == asio::error::operation_aborted;
        support::log(ordinary ? support::LogLevel::Debug : support::LogLevel::Warn, "lumivane::runtime",
                     "spawned task failed", {{"error", e.what()}});
      } catch (const std::exception& e) {
        support::log_warn("lumivane::runtime", "spawned task failed", {{"error", e.what()}});
      } catch (...) {
        support::log_warn("lumivane::runtime", "spawned task failed with a non-standard exception");
      }
    }
    wake_all(wake);
  }
};

namespace {

// co_spawn's completion. Runs on the task's executor. When it is destroyed without being called
// (the execution context was torn down with the task suspended), the task counts as aborted.
struct TaskDone {
  std::shared_ptr<TaskState> state;

  TaskDone(std::shared_ptr<TaskState> s) : state(std::move(s)) {}
  TaskDone(TaskDone&& o) noexcept = default;
  TaskDone& operator=(TaskDone&&) = delete;
  ~TaskDone() {
    if (state) state->finish(nullptr, true);
  }
  void operator()(std::exception_ptr error) {
    std::shared_ptr<TaskState> s = std::move(state);
    s->finish(error, false);
  }
};

struct EmitAbort {
  std::shared_ptr<TaskState> state;
  void operator()() const {
    if (state->finished.load() || state->emitted) return;
    state->emitted = true;
    state->signal.emit(asio::cancellation_type::terminal);
  }
};

// The task body starts from the executor's queue, never inline inside spawn().
asio::awaitable<void> start_later(asio::awaitable<void> task) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_await std::move(task);
}

asio::awaitable<TaskResult> join_state(std::shared_ptr<TaskState> state) {
  for (;;) {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lk(state->mutex);
      if (state->finished.load()) co_return state->result;
      w = state->joiners.park();
    }
    co_await w->wait();
  }
}

void request_abort(const std::shared_ptr<TaskState>& state) {
  if (!state || state->finished.load()) return;
  if (state->abort_requested.exchange(true)) return;
  // Inline when called on the task's executor (so a task aborted right after spawn never starts),
  // otherwise queued to it: the cancellation signal is only ever touched on that executor.
  asio::dispatch(state->executor, EmitAbort{state});
}

}  // namespace
}  // namespace detail

void AbortHandle::abort() const { detail::request_abort(state_); }

bool AbortHandle::finished() const { return !state_ || state_->finished.load(); }

void TaskHandle::abort() const { detail::request_abort(state_); }

bool TaskHandle::finished() const { return !state_ || state_->finished.load(); }

asio::awaitable<TaskResult> TaskHandle::join() const {
  if (!state_) throw std::logic_error("join on an empty task handle");
  return detail::join_state(state_);
}

asio::awaitable<void> rethrow_if_cancelled(const boost::system::error_code& ec) {
  if (ec != asio::error::operation_aborted) co_return;
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
}

bool is_cancellation(const std::exception& e) noexcept {
  const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se != nullptr && se->code() == asio::error::operation_aborted;
}

bool is_cancellation(const std::exception_ptr& e) noexcept {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return is_cancellation(ex);
  } catch (...) {
    return false;
  }
}

TaskHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  // Started at once, the wrapper's first step hands the task to the executor's queue.
  return spawn_now(executor, detail::start_later(std::move(task)));
}

TaskHandle spawn_now(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  auto state = std::make_shared<detail::TaskState>(executor);
  asio::co_spawn(executor, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), detail::TaskDone(state)));
  return TaskHandle(std::move(state));
}

}  // namespace lumivane::runtime
