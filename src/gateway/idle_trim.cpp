#include "gateway/idle_trim.hpp"

#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "runtime/task.hpp"

namespace lumivane::gateway::idle_trim {

namespace {

boost::asio::awaitable<void> trim_when_quiet(std::shared_ptr<IdleTrim::Shared> shared, std::uint64_t starts) {
  co_await shared->clock->sleep(IdleTrim::kDelay);
  if (shared->live.load(std::memory_order_acquire) == 0 && shared->starts.load(std::memory_order_acquire) == starts)
    shared->trim();
}

}  // namespace

IdleTrim::IdleTrim(runtime::Clock& clock, std::function<void()> trim) : shared_(std::make_shared<Shared>()) {
  shared_->clock = &clock;
  shared_->trim = std::move(trim);
}

void IdleTrim::stream_started() {
  shared_->starts.fetch_add(1, std::memory_order_acq_rel);
  shared_->live.fetch_add(1, std::memory_order_acq_rel);
}

void IdleTrim::stream_ended(const boost::asio::any_io_executor& executor) {
  if (shared_->live.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  runtime::spawn(executor, trim_when_quiet(shared_, shared_->starts.load(std::memory_order_acquire)));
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
