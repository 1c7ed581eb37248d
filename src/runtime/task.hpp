#pragma once
// Spawned tasks with abort and join.
//
// `spawn(executor, coroutine)` starts a coroutine as an independent task (it first runs after
// spawn() has returned) and gives back a copyable handle. Dropping every handle does not stop the
// task. `abort()` cancels it at its next await: the await throws
// boost::system::system_error(operation_aborted), which unwinds the task (destructors run, guards
// are released); code after that await never runs. Tasks need a single-threaded executor (the
// runtime's, or a strand): cancellation is delivered on it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace lumivane::runtime {

enum class TaskOutcome { completed, aborted, failed };

struct TaskResult {
  TaskOutcome outcome = TaskOutcome::completed;
  // failed: the exception that ended the task; aborted: the cancellation error it ended with.
  std::exception_ptr error;

  bool completed() const { return outcome == TaskOutcome::completed; }
  bool aborted() const { return outcome == TaskOutcome::aborted; }
  bool failed() const { return outcome == TaskOutcome::failed; }
};

// Thrown by ValueTaskHandle::result() for a task that was aborted.
class TaskAborted : public std::runtime_error {
 public:
  TaskAborted() : std::runtime_error("task aborted") {}
};

namespace detail {
struct TaskState;
}

// Only what is needed to stop a task. Copyable; an empty handle does nothing.
class AbortHandle {
 public:
  AbortHandle() = default;
  // Thread-safe. Cancels the task at its next await; no-op when it has finished. Called on the
  // task's executor right after spawn(), the task never starts; from another thread it may have.
  void abort() const;
  bool finished() const;

 private:
  friend class TaskHandle;
  explicit AbortHandle(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TaskState> state_;
};

class TaskHandle {
 public:
  TaskHandle() = default;  // empty: abort() does nothing, finished() is true, join() throws

  void abort() const;
  AbortHandle abort_handle() const { return AbortHandle(state_); }
  bool finished() const;
  bool valid() const { return state_ != nullptr; }

  // Waits until the task has ended and tells how. Several joins may wait at once.
  boost::asio::awaitable<TaskResult> join() const;

 private:
  friend TaskHandle spawn(const boost::asio::any_io_executor&, boost::asio::awaitable<void>);
  friend TaskHandle spawn_now(const boost::asio::any_io_executor&, boost::asio::awaitable<void>);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TaskState> state_;
};

TaskHandle spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

// Like spawn(), but called on `executor`'s thread the task runs at once, inside spawn_now(), up
// to its first wait; the handle is returned then (from another thread it is queued as spawn()'s
// is). A task that ends without waiting counts as finished from the next turn of the loop.
TaskHandle spawn_now(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

// For operations awaited with as_tuple: an `operation_aborted` that comes from this task being
// aborted is rethrown, so the abort unwinds the task; one that comes from the operation's own
// object being closed (a timeout closing a socket, say) returns and is handled as a failure.
boost::asio::awaitable<void> rethrow_if_cancelled(const boost::system::error_code& ec);

// The exception side: whether `e` is the error an aborted await throws
// (boost::system::system_error with operation_aborted). For catch-all handlers that must let an
// abort unwind the task:
//   catch (const std::exception& e) { if (runtime::is_cancellation(e)) throw; ... }
bool is_cancellation(const std::exception& e) noexcept;
// The same for a caught exception; false for an empty pointer or one that is not a std::exception.
bool is_cancellation(const std::exception_ptr& e) noexcept;

template <class T>
class ValueTaskHandle : public TaskHandle {
 public:
  ValueTaskHandle() = default;

  // Waits for the task; returns its value, rethrows its exception, or throws TaskAborted.
  // The value is moved out: call once.
  boost::asio::awaitable<T> result() const {
    std::shared_ptr<std::optional<T>> slot = slot_;
    TaskResult r = co_await join();
    if (r.aborted()) throw TaskAborted();
    if (r.failed()) std::rethrow_exception(r.error);
    co_return std::move(**slot);
  }

 private:
  template <class U>
  friend ValueTaskHandle<U> spawn(const boost::asio::any_io_executor&, boost::asio::awaitable<U>);
  ValueTaskHandle(TaskHandle h, std::shared_ptr<std::optional<T>> slot)
      : TaskHandle(std::move(h)), slot_(std::move(slot)) {}
  std::shared_ptr<std::optional<T>> slot_;
};

namespace detail {
template <class T>
boost::asio::awaitable<void> store_result(std::shared_ptr<std::optional<T>> slot, boost::asio::awaitable<T> task) {
  slot->emplace(co_await std::move(task));
}
}  // namespace detail

template <class T>
ValueTaskHandle<T> spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
  auto slot = std::make_shared<std::optional<T>>();
  TaskHandle h = spawn(executor, detail::store_result<T>(slot, std::move(task)));
  return ValueTaskHandle<T>(std::move(h), std::move(slot));
}

}  // namespace lumivane::runtime
