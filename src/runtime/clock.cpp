/*
 * Provides real steady time through asio timers and a hand-driven time for tests, plus a periodic
 * tick that works on either. In the manual clock a coroutine parks itself in a map ordered by
 * deadline, and advance() takes the due entries out and wakes them. Parking, withdrawing and
 * advancing all go through one mutex in a core that the sleeping coroutines co-own with the clock.
 * Wakes happen after that mutex is released.
 */
#include "runtime/clock.hpp"

#include "runtime/waiter.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace lumivane::runtime {

namespace asio = boost::asio;

// ---- system clock ----

Clock::time_point SystemClock::now() const { return clock_type::now(); }

// Turns the abort exception of sleep_until() into false; other errors still reach the caller.
asio::awaitable<bool> Clock::timer_until(time_point deadline) {
  try {
    co_await sleep_until(deadline);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> SystemClock::sleep_until(time_point deadline) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> SystemClock::timer_until(time_point deadline) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  // as_tuple delivers the error as a value, so a cancelled wait ends here without a throw.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

// ---- manual clock ----

namespace detail {

struct ManualClockCore {
  struct Sleeper;
  using Key = std::pair<Clock::time_point, std::uint64_t>;  // deadline, arrival

  explicit ManualClockCore(Clock::time_point start) : now(start) {}

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Clock::time_point now;
  // Tie-breaker that keeps keys unique: two sleepers with deadline 10 get (10, 0) and (10, 1), so
  // both fit in the map and the earlier arrival sorts first.
  std::uint64_t arrivals = 0;
  std::map<Key, std::shared_ptr<Sleeper>> sleepers;
};

struct ManualClockCore::Sleeper final : Waiter {
  explicit Sleeper(ManualClockCore* c) : core(c) {}
  bool withdraw() override {
    std::lock_guard lk(core->mutex);
    if (!linked) return false;
    linked = false;
    // The map may hold the last reference to this object, so it is moved out first to keep the
    // object alive through the erase.
    std::shared_ptr<Sleeper> keep = std::move(pos->second);
    core->sleepers.erase(pos);
    core->changed.notify_all();
    return true;
  }
  ManualClockCore* core;
  // Usable only while linked is true; both are guarded by the core's mutex.
  std::map<Key, std::shared_ptr<Sleeper>>::iterator pos;
  bool linked = false;
};

namespace {

// A sleeper until `deadline`, listed; null when the deadline has passed already.
std::shared_ptr<ManualClockCore::Sleeper> park(ManualClockCore& core, Clock::time_point deadline) {
  std::lock_guard lk(core.mutex);
  // Tested under the same lock that lists the sleeper, so advance() cannot pass the deadline
  // between the test and the insertion.
  if (deadline <= core.now) return nullptr;
  auto s = std::make_shared<ManualClockCore::Sleeper>(&core);
  s->pos = core.sleepers.emplace(ManualClockCore::Key{deadline, core.arrivals++}, s).first;
  s->linked = true;
  core.changed.notify_all();
  return s;
}

// Takes the core by value, so the coroutine frame keeps it alive even if the clock object goes
// first. The raw pointer in Sleeper relies on this.
asio::awaitable<void> manual_sleep(std::shared_ptr<ManualClockCore> core, Clock::time_point deadline) {
  std::shared_ptr<ManualClockCore::Sleeper> s = park(*core, deadline);
  if (s) co_await s->wait();
}

asio::awaitable<bool> manual_timer(std::shared_ptr<ManualClockCore> core, Clock::time_point deadline) {
  std::shared_ptr<ManualClockCore::Sleeper> s = park(*core, deadline);
  if (!s) co_return true;
  co_return co_await s->wait_or_cancelled();
}

}  // namespace
}  // namespace detail

ManualClock::ManualClock(time_point start) : core_(std::make_shared<detail::ManualClockCore>(start)) {}

ManualClock::~ManualClock() = default;

Clock::time_point ManualClock::now() const {
  std::lock_guard lk(core_->mutex);
  return core_->now;
}

asio::awaitable<void> ManualClock::sleep_until(time_point deadline) { return detail::manual_sleep(core_, deadline); }

asio::awaitable<bool> ManualClock::timer_until(time_point deadline) { return detail::manual_timer(core_, deadline); }

void ManualClock::advance(duration d) {
  if (d < duration::zero()) throw std::invalid_argument("ManualClock cannot go back in time");
  std::vector<std::shared_ptr<detail::ManualClockCore::Sleeper>> due;
  {
    std::lock_guard lk(core_->mutex);
    core_->now += d;
    auto& map = core_->sleepers;
    while (!map.empty() && map.begin()->first.first <= core_->now) {
      auto s = std::move(map.begin()->second);
      map.erase(map.begin());
      // Makes a later withdraw() return false, so a sleeper is claimed either here or there, not
      // twice.
      s->linked = false;
      due.push_back(std::move(s));
    }
    if (!due.empty()) core_->changed.notify_all();
  }
  // Posted in this order; on a single-threaded runtime they also resume in this order.
  for (auto& s : due) s->wake();
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lk(core_->mutex);
  return core_->sleepers.size();
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(core_->mutex);
  // The count is tested before the first wait, so sleepers parked earlier are seen at once.
  return core_->changed.wait_for(lk, timeout, [&] { return core_->sleepers.size() >= n; });
}

// ---- interval ----

Interval::Interval(Clock& clock, Clock::duration period) : clock_(&clock), period_(period), next_(clock.now()) {
  if (period <= Clock::duration::zero()) throw std::invalid_argument("interval period must be positive");
}

// With a period of 10 and next_ at 20, a tick at 20 moves next_ to 30. A tick that comes at 35
// also computes 30, which is already past, so next_ becomes 45 and the missed ticks are dropped.
asio::awaitable<void> Interval::tick() {
  if (clock_->now() < next_) co_await clock_->sleep_until(next_);
  const Clock::time_point now = clock_->now();
  next_ += period_;
  if (next_ <= now) next_ = now + period_;
}

void Interval::reset() { next_ = clock_->now() + period_; }

}  // namespace lumivane::runtime
