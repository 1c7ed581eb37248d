#pragma once
// Runs a plain function on the runtime thread and waits for it, for tests that read or change
// state that only the runtime thread may touch:
//   on_runtime(rt, [&] { state->viewers.dashboard_visible = true; });
//   auto n = on_runtime(rt, [&] { return state->status.loads_in_flight(); });
#include <functional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.hpp"

namespace lumivane::testing {

namespace detail {
// A named coroutine taking the function by value: g++ 12 mishandles capturing lambdas that
// are coroutines themselves.
template <class R>
boost::asio::awaitable<R> call(std::function<R()> f) {
  if constexpr (std::is_void_v<R>) {
    f();
    co_return;
  } else {
    co_return f();
  }
}
}  // namespace detail

template <class F>
auto on_runtime(runtime::Runtime& rt, F f) -> std::decay_t<std::invoke_result_t<F&>> {
  using R = std::decay_t<std::invoke_result_t<F&>>;
  return rt.block_on(detail::call<R>(std::function<R()>(std::move(f))));
}

}  // namespace lumivane::testing
