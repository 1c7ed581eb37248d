#pragma once
// Gives the allocator's free memory back to the system once the gateway has been quiet.
//
// The chunks of a burst of streams are freed when the streams end, but a fragmented heap keeps
// the pages from the system. Once no stream has run for kDelay the trim function (malloc_trim
// in the process) runs, on the loop: a timer coroutine, not a thread, and only one at a time
// (an end while it waits moves its deadline). Not after each stream: a client sending one
// request after another would have the whole heap walked every time.
//
//   IdleTrim& trim = process_idle_trim();
//   trim.stream_started();                 // when a stream starts
//   trim.stream_ended(executor);           // when it ends (the last one arms the wait)
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/clock.hpp"

namespace lumivane::gateway::idle_trim {

class IdleTrim {
 public:
  static constexpr std::chrono::seconds kDelay{5};

  IdleTrim(runtime::Clock& clock, std::function<void()> trim);

  void stream_started();
  // The last live stream ending starts a wait of kDelay on `executor` (or moves the one waiting
  // on); the trim runs kDelay after the last end when no stream is live.
  void stream_ended(const boost::asio::any_io_executor& executor);

  std::size_t live() const { return shared_->live.load(std::memory_order_acquire); }

  // What the waiting coroutine shares with the counters.
  struct Shared {
    runtime::Clock* clock;
    std::function<void()> trim;
    using Ticks = runtime::Clock::duration::rep;
    std::atomic<std::size_t> live{0};
    std::atomic<std::uint64_t> ends{0};      // times the last live stream ended
    std::atomic<Ticks> last_end{0};          // when it last did
    std::atomic<bool> waiting{false};        // the wait is there (or being started)
  };

 private:
  std::shared_ptr<Shared> shared_;
};

// The process's own: the system clock and malloc_trim(0) (nothing where glibc is not used).
IdleTrim& process_idle_trim();

}  // namespace lumivane::gateway::idle_trim
