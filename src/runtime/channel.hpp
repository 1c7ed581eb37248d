#pragma once
// Bounded multi-producer, single-consumer channel.
//
//   auto [tx, rx] = make_channel<Chunk>(64);
//
// `co_await tx.send(v)` waits while the buffer is full (senders are served in arrival order) and
// returns false when the receiver is gone or closed. `co_await rx.recv()` returns the next item,
// or nullopt once every sender is gone (destroyed or closed) and the buffer is drained: the end
// never discards buffered items. Dropping the receiver discards the buffer and wakes blocked
// senders with false. All operations are thread-safe and cancellation-aware: an aborted send
// leaves nothing in the channel, an aborted receive loses nothing.

#include "runtime/semaphore.hpp"
#include "runtime/waiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace lumivane::runtime {

enum class TrySend { sent, full, closed };

namespace detail {

template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t capacity) : slots(std::make_shared<Semaphore>(capacity)), rx_waiters(mutex) {}

  std::mutex mutex;
  std::deque<T> items;               // guarded by mutex
  std::shared_ptr<Semaphore> slots;  // one permit per free buffer place; closed with the receiver
  std::size_t senders = 1;           // guarded by mutex
  bool receiving = true;             // receiver alive and not closed; guarded by mutex
  WaitList rx_waiters;               // guarded by mutex

  // Called with a permit held.
  bool push(T&& value) {
    std::shared_ptr<Waiter> wake;
    bool accepted = false;
    {
      std::lock_guard lk(mutex);
      if (receiving) {
        items.push_back(std::move(value));
        accepted = true;
        wake = rx_waiters.take_front();
      }
    }
    if (!accepted) {
      slots->release(1);
      return false;
    }
    if (wake) wake->wake();
    return true;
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
    if (!co_await Semaphore::acquire(core->slots, 1)) co_return false;
    co_return core->push(std::move(value));
  }

  // Queues without waiting. `value` is moved from only when the result is `sent`.
  TrySend try_send(T&& value) {
    if (!core_) return TrySend::closed;
    if (!core_->slots->try_acquire(1)) return core_->slots->closed() ? TrySend::closed : TrySend::full;
    return core_->push(std::move(value)) ? TrySend::sent : TrySend::closed;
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
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(std::size_t);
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
          std::optional<T> v(std::move(core->items.front()));
          core->items.pop_front();
          lk.unlock();
          core->slots->release(1);
          co_return v;
        }
        if (core->senders == 0 || !core->receiving) co_return std::nullopt;
        w = core->rx_waiters.park();
      }
      co_await w->wait();
    }
  }

  std::optional<T> try_recv() {
    if (!core_) return std::nullopt;
    std::unique_lock lk(core_->mutex);
    if (core_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(core_->items.front()));
    core_->items.pop_front();
    lk.unlock();
    core_->slots->release(1);
    return v;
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
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(std::size_t);
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  void reset() {
    std::shared_ptr<detail::ChannelCore<T>> core = std::move(core_);
    if (!core) return;
    std::deque<T> dropped;  // destroyed after unlocking
    {
      std::lock_guard lk(core->mutex);
      core->receiving = false;
      dropped.swap(core->items);
    }
    core->slots->close();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {ChannelSender<T>(core), ChannelReceiver<T>(core)};
}

}  // namespace lumivane::runtime
