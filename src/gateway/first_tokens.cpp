#include "gateway/first_tokens.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/task.hpp"
#include "runtime/waiter.hpp"

namespace lumivane::gateway::first_tokens {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The tickets of one loop, oldest first. Tickets may be released on any thread; the hold timer
// is only touched on the loop's own thread.
struct Waiting {
  std::mutex mutex;
  Ticket* oldest = nullptr;            // guarded by mutex
  Ticket* newest = nullptr;            // guarded by mutex
  int count = 0;                       // guarded by mutex
  asio::io_context* loop = nullptr;    // guarded by mutex, as `hold`
  asio::steady_timer* hold = nullptr;  // guarded by mutex; null once the loop shuts down
  // The hold under way (loop thread only): whether relays wait on `hold`, and which hold it is.
  // A hold ends for all its relays at once (its time, or the last ticket gone); the first of
  // them to run again, or the release that ended it, lets the next relay start a new one.
  bool holding = false;
  unsigned hold_number = 0;
  // The chats starting on the loop: whether the line moves (a chat had its turn and the next
  // move is posted: a chat coming now waits in line), and the chats in line (guarded by mutex).
  bool starting = false;
  runtime::detail::WaitList starts{mutex};

  void end_hold() {
    holding = false;
    ++hold_number;
  }

  void link(Ticket& t) {
    t.prev_ = newest;
    if (newest != nullptr) newest->next_ = &t;
    newest = &t;
    if (oldest == nullptr) oldest = &t;
    ++count;
  }
  void unlink(Ticket& t) {
    (t.prev_ != nullptr ? t.prev_->next_ : oldest) = t.next_;
    (t.next_ != nullptr ? t.next_->prev_ : newest) = t.prev_;
    t.prev_ = t.next_ = nullptr;
    t.counted_ = false;
    --count;
  }
  Clock::time_point oldest_taken() const { return oldest->taken_; }
  // Drops the tickets taken more than kCountedFor before `now`.
  void age(Clock::time_point now) {
    while (oldest != nullptr && now - oldest->taken_ >= kCountedFor) unlink(*oldest);
  }
};

// The loop's tickets and its hold timer, kept by the loop's execution context.
class Gate : public asio::execution_context::service {
 public:
  using key_type = Gate;
  static asio::execution_context::id id;

  // Our loops are io_contexts. The timer is made first: its service is there before the gate
  // and goes after it.
  explicit Gate(asio::io_context& context)
      : asio::execution_context::service(context), timer_(context), waiting_(std::make_shared<Waiting>()) {
    waiting_->loop = &context;
    waiting_->hold = &timer_;
  }

  void shutdown() override {
    std::lock_guard lock(waiting_->mutex);
    waiting_->hold = nullptr;
    waiting_->loop = nullptr;
  }

  asio::steady_timer& timer() { return timer_; }
  const std::shared_ptr<Waiting>& waiting() const { return waiting_; }

 private:
  asio::steady_timer timer_;  // made first: its service outlives this one
  std::shared_ptr<Waiting> waiting_;
};

asio::execution_context::id Gate::id;

namespace {

// The gate of the executor's loop; none for an executor that is no io_context's (a chat run
// there simply takes no part).
Gate* gate_of(const asio::any_io_executor& executor) {
  using Tracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;
  asio::io_context* loop = nullptr;
  if (const auto* plain = executor.target<asio::io_context::executor_type>()) {
    loop = &plain->context();
  } else if (const auto* tracked = executor.target<Tracked>()) {
    loop = &tracked->context();
  }
  return loop != nullptr ? &asio::use_service<Gate>(*loop) : nullptr;
}

}  // namespace

Ticket::Ticket(const asio::any_io_executor& loop) : taken_(Clock::now()) {
  Gate* gate = gate_of(loop);
  if (gate == nullptr) {
    counted_ = false;
    return;
  }
  waiting_ = gate->waiting();
  std::lock_guard lock(waiting_->mutex);
  waiting_->link(*this);
}

Ticket::~Ticket() { release(); }

void Ticket::release() {
  if (!waiting_) return;
  std::lock_guard lock(waiting_->mutex);
  if (!counted_) return;
  waiting_->unlink(*this);
  // The relays held go at once when the last ticket goes on the loop's own thread; from
  // elsewhere their hold ends by its time.
  if (waiting_->count == 0 && waiting_->holding && waiting_->hold != nullptr &&
      waiting_->loop->get_executor().running_in_this_thread()) {
    waiting_->hold->cancel();
    waiting_->end_hold();
  }
}

RelayTurn::RelayTurn(const asio::any_io_executor& loop) : gate_(gate_of(loop)) {
  if (gate_ != nullptr) waiting_ = gate_->waiting();
}

bool RelayTurn::due() {
  if (!waiting_) return false;
  std::lock_guard lock(waiting_->mutex);
  waiting_->age(Clock::now());
  return waiting_->count != 0;
}

asio::awaitable<void> RelayTurn::wait() {
  if (!waiting_) co_return;
  unsigned hold = 0;
  {
    std::lock_guard lock(waiting_->mutex);
    const Clock::time_point now = Clock::now();
    waiting_->age(now);
    if (waiting_->count == 0) co_return;
    // A new hold when none runs: to the hold's limit, or to when the oldest ticket stops counting.
    if (!waiting_->holding) {
      gate_->timer().expires_at(std::min(now + kLongestHold, waiting_->oldest_taken() + kCountedFor));
      waiting_->holding = true;
    }
    hold = waiting_->hold_number;
  }
  // However the wait ends (also when the relay is aborted), the hold is over for this relay.
  struct Leave {
    Waiting& waiting;
    unsigned hold;
    ~Leave() {
      std::lock_guard lock(waiting.mutex);
      if (waiting.hold_number == hold) waiting.end_hold();
    }
  } leave{*waiting_, hold};
  const auto [ec] = co_await gate_->timer().async_wait(asio::as_tuple(asio::use_awaitable));
  // The hold's end, or its release (which cancels the timer), lets the relay go on; the relay's
  // own abort unwinds it.
  co_await runtime::rethrow_if_cancelled(ec);
}

namespace {

// Moves the line on, posted to the loop: the next chat in line is woken (its resume is posted,
// so it runs after what the loop queued before it) and the next move is posted after it; with no
// one in line the turn is free. The line moves by these posts alone: a chat woken here has
// nothing to hand on, so one that never runs again (aborted, its loop gone) stops nothing.
void pass_turn(const std::shared_ptr<Waiting>& waiting, const asio::any_io_executor& loop) {
  std::shared_ptr<runtime::detail::Waiter> next;
  {
    std::lock_guard lock(waiting->mutex);
    next = waiting->starts.take_front();
    if (!next) waiting->starting = false;
  }
  if (!next) return;
  next->wake();
  asio::post(loop, [waiting, loop] { pass_turn(waiting, loop); });
}

}  // namespace

asio::awaitable<void> start_turn() {
  const asio::any_io_executor loop = co_await asio::this_coro::executor;
  Gate* gate = gate_of(loop);
  if (gate == nullptr) co_return;
  std::shared_ptr<Waiting> waiting = gate->waiting();  // kept while parked
  std::shared_ptr<runtime::detail::Waiter> waiter;
  {
    std::lock_guard lock(waiting->mutex);
    if (waiting->starting)
      waiter = waiting->starts.park();
    else
      waiting->starting = true;
  }
  if (!waiter) {  // the turn was free: this chat's, and the line moves on after the loop's turn
    asio::post(loop, [waiting = std::move(waiting), loop] { pass_turn(waiting, loop); });
    co_return;
  }
  // Cancelled in line, the chat leaves it (the wait throws); woken first, it has its turn.
  co_await waiter->wait();
}

int counted(const asio::any_io_executor& loop) {
  Gate* gate = gate_of(loop);
  if (gate == nullptr) return 0;
  Waiting& waiting = *gate->waiting();
  std::lock_guard lock(waiting.mutex);
  return waiting.count;
}

}  // namespace lumivane::gateway::first_tokens
