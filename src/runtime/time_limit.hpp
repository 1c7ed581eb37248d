#pragma once
// Work with a time limit:
//
//   std::optional<Answer> answer = co_await runtime::within(clock, 10s, ask(server));
//   if (!answer) ...  // the limit passed first; ask() was cancelled
//
// The work and a timer race; the side that loses is cancelled. The timer ends without an
// exception when it loses (Clock::timer_until), so a race decided by the work, as nearly all are,
// costs no exception.
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/clock.hpp"

namespace lumivane::runtime {

// `work`'s result, or nullopt when `limit` passes on `clock` before it ends (the work is then
// cancelled). Work that fails with an exception leaves the timer to run out (nullopt then).
// Cancelling the caller cancels both: work that ends a cancelled wait by throwing, as Asio's
// operations and this runtime's primitives do, makes the caller end with operation_aborted;
// work that turns its cancellation into a value and ends first has that value returned.
// `T` must not itself be a std::variant (Asio's `||` would flatten it).
template <class T>
boost::asio::awaitable<std::optional<T>> within(Clock& clock, Clock::duration limit, boost::asio::awaitable<T> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::variant<T, bool> first = co_await (std::move(work) || clock.timer(limit));
  if (first.index() == 0) co_return std::optional<T>(std::get<0>(std::move(first)));
  if (!std::get<1>(first)) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return std::nullopt;
}

}  // namespace lumivane::runtime
