#pragma once
// The async runtime: one io_context run by one runtime thread, plus a small pool of threads for
// blocking work (file I/O), plus optional relay loops.
//
// Relay loops are event loops of their own, each run by one thread, for work that touches no
// shared state: a gateway relay's upstream transfer, its line scanning and its writes to the
// client. Everything shared (the application state, the status service, the live channel)
// stays on the runtime thread; a relay reaches it by posting to the runtime's executor. With no
// relay loops, relay_executor() is the runtime's own executor and everything runs on the one
// runtime thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace lumivane::runtime {

class Runtime {
 public:
  // `relay_loops`: how many relay loops start with the runtime (0: none, relays run on the
  // runtime thread).
  explicit Runtime(std::size_t relay_loops = 0);
  // Stops the runtime; then destroys every coroutine still suspended on it (their destructors
  // run on the destroying thread).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the runtime thread and the relay loops' threads. Once only; throws std::logic_error
  // when called again.
  void start();
  // Stops the loops and joins the runtime thread and the relay threads. Idempotent; callable
  // from any thread except the runtime thread and the relay threads. Pending block_on calls fail
  // with std::runtime_error. Tasks are not resumed again; the runtime cannot be restarted.
  void stop();

  boost::asio::any_io_executor executor() const;
  // The executor of a relay loop, each call the next one in turn; the runtime's own executor
  // when there are no relay loops. Thread-safe.
  boost::asio::any_io_executor relay_executor() const;
  std::size_t relay_loop_count() const;
  // How many relay loops a process starts: LUMIVANE_RELAY_LOOPS when set to a number (0 to 64);
  // "auto": per_core_relay_loops(); otherwise (unset, or anything else) none: measured on
  // loopback, relay loops bring the first tokens of many streams sooner but cost about twice the
  // CPU per relayed chunk (bench/README.md).
  static std::size_t default_relay_loops();
  // One relay loop per core beside the runtime thread's, at most 8 and at least 1.
  static std::size_t per_core_relay_loops();
  bool running() const;
  bool in_runtime_thread() const;

  // Runs `task` on the runtime and waits for it from a non-runtime thread (the main thread,
  // tests); returns its value or rethrows its exception. Throws std::logic_error on the runtime
  // thread (it would deadlock) and std::runtime_error when the runtime is not running or stops
  // before the task ends. A task that runs longer than the block_on limit is aborted and the
  // call fails with "block_on: the task did not finish within {n} ms", so a hang shows as that
  // message instead of a process that never returns.
  template <class T>
  T block_on(boost::asio::awaitable<T> task);

  // The longest a block_on call waits (60 s unless changed).
  void set_block_on_limit(std::chrono::milliseconds limit);

 private:
  void block_on_void(boost::asio::awaitable<void> task);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {

template <class T>
boost::asio::awaitable<void> store_into(std::shared_ptr<std::optional<T>> slot, boost::asio::awaitable<T> task) {
  slot->emplace(co_await std::move(task));
}

// Work for the blocking pool; run() must not throw.
struct BlockingJob {
  virtual ~BlockingJob() = default;
  virtual void run() noexcept = 0;
};

// Runs `job` on the blocking pool and resumes the caller on its own executor once it has run.
// When the caller is aborted meanwhile, it stops waiting; the job still runs to its end.
boost::asio::awaitable<void> run_blocking(std::shared_ptr<BlockingJob> job);

template <class F, class R>
struct BlockingCall final : BlockingJob {
  explicit BlockingCall(F&& f) : fn(std::move(f)) {}
  void run() noexcept override {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        value.emplace();
      } else {
        value.emplace(fn());
      }
    } catch (...) {
      error = std::current_exception();
    }
  }
  F fn;
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
  std::exception_ptr error;
};

}  // namespace detail

template <class T>
T Runtime::block_on(boost::asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    block_on_void(std::move(task));
  } else {
    auto slot = std::make_shared<std::optional<T>>();
    block_on_void(detail::store_into<T>(slot, std::move(task)));
    return std::move(**slot);
  }
}

// `co_await spawn_blocking(fn)` runs fn() on the blocking pool and resumes on the caller's
// executor with its result (or rethrows its exception). Create the callable before the co_await
// expression (g++ 12 frees capturing lambdas written inside a co_await expression twice):
//   auto job = [path] { return read_file(path); };
//   auto text = co_await spawn_blocking(std::move(job));
template <class F>
auto spawn_blocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto call = std::make_shared<detail::BlockingCall<F, R>>(std::move(fn));
  co_await detail::run_blocking(call);
  if (call->error) std::rethrow_exception(call->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*call->value);
}

}  // namespace lumivane::runtime
