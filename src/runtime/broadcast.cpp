/*
 * Keeps sent messages in one queue shared by all receivers, where each message has a sequence
 * number and a count of receivers still to read it. Sending appends a slot, drops the oldest one
 * when the queue is over capacity, and wakes the parked receivers; each receiver holds only the
 * number it wants next and finds its slot from that. One mutex guards the queue and the counters,
 * and methods ending in _locked need it held. Waking happens after unlocking, because a woken
 * receiver takes the same mutex.
 */
#include "runtime/broadcast.hpp"

#include "runtime/waiter.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace lumivane::runtime {

namespace detail {

// Invariant: slots[i] holds message head + i, and tail equals head + slots.size(). Slots therefore
// leave only from the front, each time with ++head.
struct BroadcastCore {
  struct Slot {
    std::shared_ptr<const std::string> text;
    std::size_t unread;  // receivers that have yet to see it
  };

  explicit BroadcastCore(std::size_t cap) : capacity(cap), parked(mutex) {}

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<Slot> slots;
  std::uint64_t head = 0;  // sequence number of slots.front()
  std::uint64_t tail = 0;  // sequence number of the next message sent
  std::size_t receivers = 0;
  std::size_t senders = 0;
  WaitList parked;  // receivers waiting for a message

  void trim_locked() {
    while (!slots.empty() && slots.front().unread == 0) {
      slots.pop_front();
      ++head;
    }
  }

  // Frees the text at the last read even if the slot must stay in place behind an unread one to
  // keep the numbering.
  void mark_read_locked(Slot& s) {
    if (--s.unread == 0) s.text.reset();
  }

  // A lag is reported on its own, without a message: with next 3 and head 5 it gives skipped 2 and
  // moves next to 5. Closed is tested last, so messages still queued are handed out first.
  BroadcastResult take_locked(std::uint64_t& next) {
    BroadcastResult r;
    if (next < head) {
      r.kind = BroadcastResult::Kind::lagged;
      r.skipped = head - next;
      next = head;
    } else if (next < tail) {
      Slot& s = slots[next - head];
      r.kind = BroadcastResult::Kind::message;
      r.text = s.text;
      mark_read_locked(s);
      ++next;
      trim_locked();
    } else if (senders == 0) {
      r.kind = BroadcastResult::Kind::closed;
    }
    return r;
  }

  void add_sender() {
    std::lock_guard lk(mutex);
    ++senders;
  }

  void drop_sender() {
    std::vector<std::shared_ptr<Waiter>> wake;
    {
      std::lock_guard lk(mutex);
      if (--senders == 0) parked.take_all(wake);
    }
    wake_all(wake);
  }
};

}  // namespace detail

// ---- receiver ----

BroadcastReceiver::BroadcastReceiver(std::shared_ptr<detail::BroadcastCore> core, std::uint64_t next)
    : core_(std::move(core)), next_(next) {}

BroadcastReceiver::BroadcastReceiver(BroadcastReceiver&& o) noexcept : core_(std::move(o.core_)), next_(o.next_) {}

BroadcastReceiver& BroadcastReceiver::operator=(BroadcastReceiver&& o) noexcept {
  if (this != &o) {
    reset();
    core_ = std::move(o.core_);
    next_ = o.next_;
  }
  return *this;
}

BroadcastReceiver::~BroadcastReceiver() { reset(); }

// Gives up this receiver's claim on each message it has not read, or those slots would wait for it
// until overflow. With next_ 4, head 2 and tail 7 it marks 4, 5 and 6. Locals die in reverse
// order: the lock goes first, then the freed texts, then the core that owns the mutex.
void BroadcastReceiver::reset() {
  std::shared_ptr<detail::BroadcastCore> core = std::move(core_);
  if (!core) return;
  std::vector<std::shared_ptr<const std::string>> freed;  // destroyed after unlocking
  std::lock_guard lk(core->mutex);
  for (std::uint64_t seq = std::max(next_, core->head); seq < core->tail; ++seq) {
    auto& s = core->slots[seq - core->head];
    if (s.unread == 1) freed.push_back(std::move(s.text));
    core->mark_read_locked(s);
  }
  --core->receivers;
  core->trim_locked();
}

boost::asio::awaitable<BroadcastResult> BroadcastReceiver::recv() {
  std::shared_ptr<detail::BroadcastCore> core = core_;
  if (!core) co_return BroadcastResult{BroadcastResult::Kind::closed, nullptr, 0};
  for (;;) {
    std::shared_ptr<detail::Waiter> w;
    {
      std::lock_guard lk(core->mutex);
      BroadcastResult r = core->take_locked(next_);
      if (r.kind != BroadcastResult::Kind::empty) co_return r;
      // Parks under the same lock that found nothing, so a send cannot slip in between and leave
      // this receiver asleep.
      w = core->parked.park();
    }
    co_await w->wait();
  }
}

BroadcastResult BroadcastReceiver::try_recv() {
  if (!core_) return BroadcastResult{BroadcastResult::Kind::closed, nullptr, 0};
  std::lock_guard lk(core_->mutex);
  return core_->take_locked(next_);
}

// ---- sender ----

Broadcast::Broadcast(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("broadcast capacity must be at least 1");
  core_ = std::make_shared<detail::BroadcastCore>(capacity);
  core_->add_sender();
}

// Declaring the copy operations suppresses implicit moves, so moving a Broadcast copies it and
// core_ is never left null.
Broadcast::Broadcast(const Broadcast& o) : core_(o.core_) { core_->add_sender(); }

Broadcast& Broadcast::operator=(const Broadcast& o) {
  if (core_ != o.core_) {
    o.core_->add_sender();
    core_->drop_sender();
    core_ = o.core_;
  }
  return *this;
}

Broadcast::~Broadcast() { core_->drop_sender(); }

bool Broadcast::send(std::string text) const { return send(std::make_shared<const std::string>(std::move(text))); }

bool Broadcast::send(std::shared_ptr<const std::string> text) const {
  std::vector<std::shared_ptr<detail::Waiter>> wake;
  detail::BroadcastCore::Slot dropped{};  // destroyed after unlocking
  {
    std::lock_guard lk(core_->mutex);
    if (core_->receivers == 0) return false;
    core_->slots.push_back({std::move(text), core_->receivers});
    ++core_->tail;
    // With capacity 2 and messages 5 and 6 queued, sending 7 drops 5 and moves head to 6; a
    // receiver still wanting 5 then gets a lag of 1.
    if (core_->slots.size() > core_->capacity) {
      dropped = std::move(core_->slots.front());
      core_->slots.pop_front();
      ++core_->head;
      core_->trim_locked();
    }
    core_->parked.take_all(wake);
  }
  detail::wake_all(wake);
  return true;
}

// Raising the count and reading tail under one lock makes the new receiver counted in exactly the
// messages it will look for.
BroadcastReceiver Broadcast::subscribe() const {
  std::lock_guard lk(core_->mutex);
  ++core_->receivers;
  return BroadcastReceiver(core_, core_->tail);
}

std::size_t Broadcast::receiver_count() const {
  std::lock_guard lk(core_->mutex);
  return core_->receivers;
}

std::size_t Broadcast::capacity() const { return core_->capacity; }

}  // namespace lumivane::runtime
