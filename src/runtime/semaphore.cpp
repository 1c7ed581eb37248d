/*
 * Hands out counted permits to coroutines strictly in arrival order. acquire() takes permits at
 * once when nobody queues, or else adds a node and suspends. release(), withdraw() and abandon()
 * can each free the way for the head of the queue, so they grant under the mutex, collect the
 * granted nodes and wake them after unlocking. close() empties the queue and makes its waiters
 * return false.
 */
#include "runtime/semaphore.hpp"

#include <utility>
#include <vector>

namespace lumivane::runtime {

namespace {
enum class Outcome { pending, granted, closed };
}

struct Semaphore::Node final : detail::Waiter {
  Node(Semaphore* s, std::size_t n) : sem(s), permits(n) {}
  bool withdraw() override { return sem->withdraw(*this); }

  Semaphore* sem;
  // Fixed for the node's life, so abandon() gives back exactly what was granted.
  std::size_t permits;
  std::list<std::shared_ptr<Node>>::iterator pos;
  // pos may be used only while this is true; the semaphore's mutex guards both, and outcome while
  // the node waits.
  bool queued = false;
  Outcome outcome = Outcome::pending;
};

// Lives in the acquiring coroutine's frame while it is queued: whatever ends the frame early
// (an exception, cancellation, destruction of a suspended coroutine) leaves the queue clean and
// gives back permits that were granted but never handed over.
struct Semaphore::NodeGuard {
  Semaphore* sem;
  std::shared_ptr<Node> node;
  bool handed_over = false;
  ~NodeGuard() {
    if (!handed_over) sem->abandon(*node);
  }
};

Semaphore::Semaphore(std::size_t permits) : available_(permits) {}

Semaphore::~Semaphore() {
  for (auto& n : queue_) n->queued = false;
}

bool Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lk(mutex_);
  // Fails while anyone queues, even if enough permits are free: with 3 free and a waiter wanting
  // 5, a request for 1 is refused, so small requests cannot starve a large one.
  if (closed_ || !queue_.empty() || available_ < n) return false;
  available_ -= n;
  return true;
}

Semaphore::Enqueued Semaphore::enqueue(const std::shared_ptr<Node>& node) {
  std::lock_guard lk(mutex_);
  if (closed_) return Enqueued::closed;
  if (queue_.empty() && available_ >= node->permits) {
    available_ -= node->permits;
    return Enqueued::acquired;
  }
  node->pos = queue_.insert(queue_.end(), node);
  node->queued = true;
  return Enqueued::queued;
}

// Taking self by value keeps the semaphore alive for as long as the coroutine frame exists, which
// the raw pointers in the node and the guard depend on.
boost::asio::awaitable<bool> Semaphore::acquire(std::shared_ptr<Semaphore> self, std::size_t n) {
  auto node = std::make_shared<Node>(self.get(), n);
  Enqueued e = self->enqueue(node);
  if (e == Enqueued::acquired) co_return true;
  if (e == Enqueued::closed) co_return false;
  NodeGuard guard{self.get(), node};
  co_await node->wait();
  // Reached only when wait() returns normally. If it throws or the frame is destroyed, the guard
  // still calls abandon().
  guard.handed_over = true;
  co_return node->outcome == Outcome::granted;
}

void Semaphore::grant_locked(std::vector<std::shared_ptr<Node>>& granted) {
  // Stops at the first node that does not fit. With 3 free and requests for 2, 2 and 1, the first
  // is granted, and the last keeps waiting though 1 permit is left.
  while (!queue_.empty() && queue_.front()->permits <= available_) {
    std::shared_ptr<Node> n = std::move(queue_.front());
    queue_.pop_front();
    // Deducted before the waiter resumes, so no other caller can take the permits in between.
    available_ -= n->permits;
    n->queued = false;
    n->outcome = Outcome::granted;
    granted.push_back(std::move(n));
  }
}

namespace {
template <class NodePtr>
void wake_nodes(std::vector<NodePtr>& nodes) {
  for (auto& n : nodes) n->wake();
  nodes.clear();
}
}  // namespace

void Semaphore::release(std::size_t n) {
  std::vector<std::shared_ptr<Node>> granted;
  {
    std::lock_guard lk(mutex_);
    available_ += n;
    grant_locked(granted);
  }
  wake_nodes(granted);
}

bool Semaphore::withdraw(Node& node) {
  std::vector<std::shared_ptr<Node>> granted;
  {
    std::lock_guard lk(mutex_);
    if (!node.queued) return false;
    node.queued = false;
    // Keeps the node alive through the erase in case the queue held its last reference.
    std::shared_ptr<Node> keep = std::move(*node.pos);
    queue_.erase(node.pos);
    // A waiter that left the head may have been holding back the ones behind it.
    grant_locked(granted);
  }
  wake_nodes(granted);
  return true;
}

void Semaphore::abandon(Node& node) {
  std::vector<std::shared_ptr<Node>> granted;
  {
    std::lock_guard lk(mutex_);
    if (node.queued) {
      node.queued = false;
      std::shared_ptr<Node> keep = std::move(*node.pos);
      queue_.erase(node.pos);
    } else if (node.outcome == Outcome::granted) {
      // The permits were granted but never reached the caller. Resetting the outcome keeps them
      // from being returned twice.
      node.outcome = Outcome::pending;
      available_ += node.permits;
    }
    grant_locked(granted);
  }
  wake_nodes(granted);
}

void Semaphore::close() {
  std::vector<std::shared_ptr<Node>> failed;
  {
    std::lock_guard lk(mutex_);
    if (closed_) return;
    closed_ = true;
    // Permits already held stay valid and can still be released, but new requests are refused.
    for (auto& n : queue_) {
      n->queued = false;
      n->outcome = Outcome::closed;
      failed.push_back(std::move(n));
    }
    queue_.clear();
  }
  wake_nodes(failed);
}

bool Semaphore::closed() const {
  std::lock_guard lk(mutex_);
  return closed_;
}

std::size_t Semaphore::available() const {
  std::lock_guard lk(mutex_);
  return available_;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lk(mutex_);
  return queue_.size();
}

}  // namespace lumivane::runtime
