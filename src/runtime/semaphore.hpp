#pragma once
// A fair counting semaphore: waiters are served strictly in arrival order, and a waiter at the
// head that needs more permits than are free holds back everyone behind it. Read-write locks
// (reader = 1 permit, writer = all permits) and bounded channels (1 permit per buffered item) are
// built on it.

#include "runtime/waiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace lumivane::runtime {

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes `n` permits at once, or nothing: fails while anyone is queued or too few are free.
  bool try_acquire(std::size_t n);

  // Waits in line for `n` permits. Returns true once they are held, false when the semaphore is
  // (or gets) closed. Cancellation-aware: a task aborted while queued leaves the line without
  // taking any permit; permits granted to a coroutine that is destroyed before it resumed are
  // given back. `self` keeps the semaphore alive while waiting.
  static boost::asio::awaitable<bool> acquire(std::shared_ptr<Semaphore> self, std::size_t n);

  // Returns permits (from any thread) and serves the queue in order.
  void release(std::size_t n);

  // Fails every queued and later acquire. Permits already held stay valid.
  void close();

  bool closed() const;
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  struct Node;
  struct NodeGuard;
  enum class Enqueued { acquired, queued, closed };
  Enqueued enqueue(const std::shared_ptr<Node>& node);
  void abandon(Node& node);
  bool withdraw(Node& node);
  void grant_locked(std::vector<std::shared_ptr<Node>>& granted);

  mutable std::mutex mutex_;
  std::size_t available_;
  bool closed_ = false;
  std::list<std::shared_ptr<Node>> queue_;
};

}  // namespace lumivane::runtime
