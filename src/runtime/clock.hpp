#pragma once
// Time through an injectable clock, so that cadences can be tested without waiting.
// Sleeping is cancellation-aware: aborting a sleeping task ends its sleep with
// operation_aborted and the task stops there.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace lumivane::runtime {

class Clock {
 public:
  using clock_type = std::chrono::steady_clock;
  using time_point = clock_type::time_point;
  using duration = clock_type::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Completes once now() >= deadline (at once when it already is).
  virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;
  // The deadline is taken when sleep() is called.
  boost::asio::awaitable<void> sleep(duration d) { return sleep_until(now() + d); }
  // The timer of a race (see within()): true once now() >= deadline; when its task is cancelled
  // first (the race was decided) it ends at once with false instead of throwing, as an exception
  // per race costs more than most of the work a race bounds. This default wraps sleep_until().
  virtual boost::asio::awaitable<bool> timer_until(time_point deadline);
  boost::asio::awaitable<bool> timer(duration d) { return timer_until(now() + d); }
};

// Real steady time; sleeps with a steady_timer on the calling coroutine's executor.
class SystemClock final : public Clock {
 public:
  time_point now() const override;
  boost::asio::awaitable<void> sleep_until(time_point deadline) override;
  boost::asio::awaitable<bool> timer_until(time_point deadline) override;
};

// The process-wide system clock.
Clock& system_clock();

namespace detail {
struct ManualClockCore;
}

// Time that moves only when a test says so. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = clock_type::now());
  ~ManualClock() override;

  time_point now() const override;
  boost::asio::awaitable<void> sleep_until(time_point deadline) override;
  boost::asio::awaitable<bool> timer_until(time_point deadline) override;

  // Moves time forward and wakes every sleeper whose deadline has passed, earliest deadline
  // first (equal deadlines in the order they went to sleep).
  void advance(duration d);
  // Number of coroutines currently asleep on this clock.
  std::size_t sleepers() const;
  // Blocks the calling (non-runtime) thread until at least `n` coroutines sleep; false on timeout.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::shared_ptr<detail::ManualClockCore> core_;
};

// Periodic ticks on a clock: the first tick() completes at once, then one per period on a fixed
// schedule. A tick that comes late does not cause a burst: the next one is a full period after it.
class Interval {
 public:
  Interval(Clock& clock, Clock::duration period);

  boost::asio::awaitable<void> tick();
  // The next tick comes one full period from now.
  void reset();
  Clock::duration period() const { return period_; }

 private:
  Clock* clock_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace lumivane::runtime
