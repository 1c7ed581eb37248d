#pragma once
// Bounded multi-producer, single-consumer channel.
//
//   auto [tx, rx] = make_channel<Chunk>(64);                    // at most 64 items
//   auto [tx, rx] = make_weighted_channel<Chunk>(1 << 20, weigh); // at most 1 MiB of weight
//
// A plain channel counts every item as 1; a weighted one counts weigh(item), at least 1 and at
// most the capacity (so an item heavier than the whole bound still passes, alone).
// `co_await tx.send(v)` waits while the buffer is full (senders are served in arrival order) and
// returns false when the receiver is gone or closed. `co_await rx.recv()` returns the next item,
// or nullopt once every sender is gone (destroyed or closed) and the buffer is drained: the end
// never discards buffered items. Dropping the receiver discards the buffer and wakes blocked
// senders with false. `tx.send_last(v)` queues the one item that ends a stream past the bound,
// without waiting, so a full buffer never loses it. All operations are thread-safe and
// cancellation-aware: an aborted send leaves nothing in the channel, an aborted receive loses
// nothing.

#include "runtime/semaphore.hpp"
#include "runtime/waiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace lumivane::runtime {

enum class TrySend { sent, full, closed };

// The weight of an item in a weighted channel.
template <class T>
using ChannelWeigh = std::function<std::size_t(const T&)>;

namespace detail {

template <class T>
struct ChannelCore {
  ChannelCore(std::size_t capacity, ChannelWeigh<T> weigh)
      : capacity(capacity), weigh(std::move(weigh)), slots(std::make_shared<Semaphore>(capacity)), rx_waiters(mutex) {}

  struct Entry {
    T value;
    std::size_t permits;  // given back when the item is received
  };

  const std::size_t capacity;
  const ChannelWeigh<T> weigh;              // empty: every item weighs 1
  std::mutex mutex;
  std::deque<Entry> items;           // guarded by mutex
  std::shared_ptr<Semaphore> slots;  // one permit per free unit of weight; closed with the receiver
  std::size_t senders = 1;           // guarded by mutex
  bool receiving = true;             // receiver alive and not closed; guarded by mutex
  WaitList rx_waiters;               // guarded by mutex

  // No item can come any more: every sender is gone or the receiver closed. Called with mutex held.
  bool no_more_locked() const { return senders == 0 || !receiving; }

  // The permits an item takes: its weight, at least 1 and at most the capacity.
  std::size_t permits_for(const T& value) const {
    if (!weigh) return 1;
    return std::clamp<std::size_t>(weigh(value), 1, capacity);
  }

  // Called with `permits` held (0 for an item queued past the bound).
  bool push(T&& value, std::size_t permits) {
    std::shared_ptr<Waiter> wake;
    bool accepted = false;
    {
      std::lock_guard lk(mutex);
      if (receiving) {
        items.push_back(Entry{std::move(value), permits});
        accepted = true;
        wake = rx_waiters.take_front();
      }
    }
    if (!accepted) {
      if (permits > 0) slots->release(permits);
      return false;
    }
    if (wake) wake->wake();
    return true;
  }

  // Takes the front item (the lock held by the caller); its permits are released by the caller
  // after unlocking.
  T pop_front_locked(std::size_t& permits) {
    Entry front = std::move(items.front());
    items.pop_front();
    permits = front.permits;
    return std::move(front.value);
  }

  void drop_sender() {
    std::vector<std::shared_ptr<Waiter>> wake;
    {
      std::lock_guard lk(mutex);
      if (--senders == 0) rx_waiters.take_all(wake);
    }
    wake_all(wake);
  }
};

}  // namespace detail

template <class T>
class ChannelReceiver;

// Copyable; each copy counts as a sender until destroyed or closed.
template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;  // closed
  ChannelSender(const ChannelSender& o) : core_(o.core_) {
    if (core_) {
      std::lock_guard lk(core_->mutex);
      ++core_->senders;
    }
  }
  ChannelSender(ChannelSender&& o) noexcept : core_(std::move(o.core_)) {}
  ChannelSender& operator=(ChannelSender o) noexcept {
    close();
    core_ = std::move(o.core_);
    return *this;
  }
  ~ChannelSender() { close(); }

  // Waits for room, then queues `value`. False when the receiver is gone or closed (the value is
  // dropped) or this sender was closed.
  boost::asio::awaitable<bool> send(T value) {
    std::shared_ptr<detail::ChannelCore<T>> core = core_;
    if (!core) co_return false;
    const std::size_t permits = core->permits_for(value);
    if (!co_await Semaphore::acquire(core->slots, permits)) co_return false;
    co_return core->push(std::move(value), permits);
  }

  // Queues without waiting. `value` is moved from only when the result is `sent`.
  TrySend try_send(T&& value) {
    if (!core_) return TrySend::closed;
    const std::size_t permits = core_->permits_for(value);
    if (!core_->slots->try_acquire(permits)) return core_->slots->closed() ? TrySend::closed : TrySend::full;
    return core_->push(std::move(value), permits) ? TrySend::sent : TrySend::closed;
  }

  // Queues the item that ends what this sender sends (its last word: an end marker, a failure)
  // at once, past the bound when the buffer is full, so that it is never lost to a reader that
  // is slow. False when the receiver is gone or closed. Meant to be followed by close(): each
  // call may hold the buffer one item above its bound.
  bool send_last(T value) {
    if (!core_ || core_->slots->closed()) return false;
    return core_->push(std::move(value), 0);
  }

  // This sender stops sending (as if destroyed); when the last sender closes, the receiver gets
  // the buffered items and then nullopt.
  void close() {
    if (auto core = std::move(core_)) core->drop_sender();
  }

  // True when sending can no longer succeed.
  bool is_closed() const { return !core_ || core_->slots->closed(); }

 private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_weighted_channel(
      std::size_t, ChannelWeigh<U>);
  explicit ChannelSender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// Move-only; one task receives at a time.
template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  ChannelReceiver(ChannelReceiver&& o) noexcept : core_(std::move(o.core_)) {}
  ChannelReceiver& operator=(ChannelReceiver&& o) noexcept {
    if (this != &o) {
      reset();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { reset(); }

  boost::asio::awaitable<std::optional<T>> recv() {
    std::shared_ptr<detail::ChannelCore<T>> core = core_;
    if (!core) co_return std::nullopt;
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::unique_lock lk(core->mutex);
        if (!core->items.empty()) {
          std::size_t permits = 0;
          std::optional<T> v(core->pop_front_locked(permits));
          lk.unlock();
          if (permits > 0) core->slots->release(permits);
          co_return v;
        }
        if (core->no_more_locked()) co_return std::nullopt;
        w = core->rx_waiters.park();
      }
      co_await w->wait();
    }
  }

  std::optional<T> try_recv() {
    if (!core_) return std::nullopt;
    std::unique_lock lk(core_->mutex);
    if (core_->items.empty()) return std::nullopt;
    std::size_t permits = 0;
    std::optional<T> v(core_->pop_front_locked(permits));
    lk.unlock();
    if (permits > 0) core_->slots->release(permits);
    return v;
  }

  // True when recv() would give the end now: nothing buffered and every sender gone (or the
  // channel closed, or gone).
  bool at_end() const {
    if (!core_) return true;
    std::lock_guard lk(core_->mutex);
    return core_->items.empty() && core_->no_more_locked();
  }

  // A probe that tells whether recv() would complete without waiting: an item is buffered, or
  // the end has come (also once the channel is gone). It keeps nothing alive.
  std::function<bool()> readiness() const {
    std::weak_ptr<detail::ChannelCore<T>> weak = core_;
    return [weak]() {
      auto core = weak.lock();
      if (!core) return true;
      std::lock_guard lk(core->mutex);
      return !core->items.empty() || core->no_more_locked();
    };
  }

  // Refuses further sends (blocked senders get false); buffered items can still be received.
  void close() {
    if (!core_) return;
    {
      std::lock_guard lk(core_->mutex);
      core_->receiving = false;
    }
    core_->slots->close();
  }

 private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_weighted_channel(
      std::size_t, ChannelWeigh<U>);
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  void reset() {
    std::shared_ptr<detail::ChannelCore<T>> core = std::move(core_);
    if (!core) return;
    std::deque<typename detail::ChannelCore<T>::Entry> dropped;  // destroyed after unlocking
    {
      std::lock_guard lk(core->mutex);
      core->receiving = false;
      dropped.swap(core->items);
    }
    core->slots->close();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A channel of at most `capacity` units of weight, each item weighing weigh(item) clamped to
// [1, capacity]; an empty `weigh` counts every item as 1.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_weighted_channel(std::size_t capacity, ChannelWeigh<T> weigh) {
  if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity, std::move(weigh));
  return {ChannelSender<T>(core), ChannelReceiver<T>(core)};
}

// A channel of at most `capacity` items.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
  return make_weighted_channel<T>(capacity, {});
}

}  // namespace lumivane::runtime
