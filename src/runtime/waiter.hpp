#pragma once
// Building blocks shared by the runtime's primitives (locks, channels, clocks, task joins).
//
// A `Waiter` is one parked coroutine. The primitive that owns it keeps it in a queue under its own
// mutex, wakes it from any thread, and is asked through `withdraw()` to drop it when the waiting
// task is cancelled. Completions are always posted to the waiting coroutine's executor, never run
// inline, so a primitive may wake waiters right after releasing its mutex.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace lumivane::runtime::detail {

class WaiterRegistry;
struct PendingHandler;

class Waiter {
 public:
  Waiter();
  virtual ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Suspends the calling coroutine until `wake()`. Completes at once when `wake()` came first.
  // When the task is cancelled while parked and `withdraw()` agrees, throws
  // boost::system::system_error(operation_aborted). One wait per waiter.
  boost::asio::awaitable<void> wait();
  // As wait(), but a cancelled wait ends with false instead of an exception (true when woken).
  boost::asio::awaitable<bool> wait_or_cancelled();

  // Thread-safe. Resumes the parked coroutine on its executor, or lets the coming wait() finish at
  // once. A waiter that was cancelled or torn down ignores it.
  void wake();

 protected:
  // Called on the waiting coroutine's executor when its task is cancelled while parked. Returns
  // true when the owner has removed this waiter and will never wake it (the wait then fails with
  // operation_aborted); false when a wake is already decided (the wait then completes normally).
  virtual bool withdraw() = 0;

 private:
  friend struct WaiterAccess;
  friend class WaiterRegistry;
  enum class State { idle, woken, waiting, done };
  std::mutex mutex_;
  State state_ = State::idle;
  std::unique_ptr<PendingHandler> handler_;
  WaiterRegistry* registry_ = nullptr;
};

class ListWaiter;

// Waiters parked on a plain FIFO list guarded by the owner's mutex. The owner object must stay
// alive while waiters are parked (keep it in a shared_ptr that the waiting coroutine holds).
class WaitList {
 public:
  explicit WaitList(std::mutex& owner_mutex);
  ~WaitList();
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // With the owner's mutex held: queues a new waiter at the back. Unlock, then co_await its wait().
  std::shared_ptr<Waiter> park();
  // With the owner's mutex held: unlinks the front waiter (null when none). Wake it after unlocking.
  std::shared_ptr<Waiter> take_front();
  // With the owner's mutex held: unlinks every waiter into `out`. Wake them after unlocking.
  void take_all(std::vector<std::shared_ptr<Waiter>>& out);
  // With the owner's mutex held.
  std::size_t size() const { return list_.size(); }

 private:
  friend class ListWaiter;
  std::mutex& mutex_;
  std::list<std::shared_ptr<ListWaiter>> list_;
};

// Wakes every waiter of `waiters` (call without holding any primitive mutex).
void wake_all(std::vector<std::shared_ptr<Waiter>>& waiters);

}  // namespace lumivane::runtime::detail
