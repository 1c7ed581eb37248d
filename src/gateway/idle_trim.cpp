#include "gateway/idle_trim.hpp"

#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "runtime/task.hpp"

namespace lumivane::gateway::idle_trim {

namespace {

using Shared = IdleTrim::Shared;

Shared::Ticks ticks(runtime::Clock::time_point t) { return t.time_since_epoch().count(); }
runtime::Clock::time_point time_of(Shared::Ticks t) {
  return runtime::Clock::time_point(runtime::Clock::duration(t));
}

// The one wait there is at a time. It sleeps until kDelay after the last end it saw; an end
// that came meanwhile moves the wait on, a live stream ends it (that stream's end arms the next).
boost::asio::awaitable<void> trim_when_quiet(std::shared_ptr<Shared> shared) {
  // A wait that ends by an exception (its loop stopped, say) leaves the next end free to start one.
  struct Release {
    Shared* shared;
    ~Release() {
      if (shared != nullptr) shared->waiting.store(false);
    }
  } release{shared.get()};
  for (;;) {
    const std::uint64_t seen = shared->ends.load();
    co_await shared->clock->sleep_until(time_of(shared->last_end.load()) + IdleTrim::kDelay);
    const bool quiet = shared->live.load() == 0;
    if (quiet && shared->ends.load() != seen) continue;  // a stream came and went: wait from its end
    if (quiet) shared->trim();
    release.shared = nullptr;
    shared->waiting.store(false);
    // An end after the checks above found the wait still there and left it to this one.
    if (shared->live.load() == 0 && shared->ends.load() != seen && !shared->waiting.exchange(true)) {
      release.shared = shared.get();
      continue;
    }
    co_return;
  }
}

}  // namespace

IdleTrim::IdleTrim(runtime::Clock& clock, std::function<void()> trim) : shared_(std::make_shared<Shared>()) {
  shared_->clock = &clock;
  shared_->trim = std::move(trim);
}

void IdleTrim::stream_started() { shared_->live.fetch_add(1); }

void IdleTrim::stream_ended(const boost::asio::any_io_executor& executor) {
  if (shared_->live.fetch_sub(1) != 1) return;
  shared_->last_end.store(ticks(shared_->clock->now()));
  shared_->ends.fetch_add(1);
  if (!shared_->waiting.exchange(true)) runtime::spawn(executor, trim_when_quiet(shared_));
}

IdleTrim& process_idle_trim() {
  static IdleTrim trim(runtime::system_clock(), [] {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
  });
  return trim;
}

}  // namespace lumivane::gateway::idle_trim
