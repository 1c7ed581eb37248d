#pragma once
// Running several awaitables at once inside the calling task.
//
// when_all(branches) starts every branch on the caller's executor, waits until all have ended and
// gives their results in the order of `branches` (not the order they finished in). A branch that
// throws does not stop the others; once all have ended, the first failure in the order of
// `branches` is rethrown. when_all_settled gives every branch's outcome instead.
//
// Aborting the caller aborts every branch that is running (each ends at its next await with
// operation_aborted) and starts none of those still waiting for a place; when_all then ends once
// they have all ended.
//
// `max_in_flight` bounds how many branches run at once (no_limit: all of them); waiting branches
// start in order as running ones end. Empty input gives an empty result at once.
//
// Like spawned tasks, this needs a single-threaded executor (the runtime's, or a strand).

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "support/result.hpp"

namespace lumivane::runtime {

inline constexpr std::size_t no_limit = 0;

// How one branch ended: its value (nothing for void) or the exception it threw.
template <class T>
using Settled = support::Result<T, std::exception_ptr>;

namespace detail {

template <class T>
struct Batch {
  explicit Batch(std::vector<boost::asio::awaitable<T>> b) : branches(std::move(b)), outcomes(branches.size()) {}
  std::vector<boost::asio::awaitable<T>> branches;
  std::vector<std::optional<Settled<T>>> outcomes;
  std::size_t next = 0;  // the first branch not yet taken
};

// One place in the batch: takes the next waiting branch, runs it to its end, records how it
// ended, and goes on until none is left. Never throws.
template <class T>
boost::asio::awaitable<void> run_branches(std::shared_ptr<Batch<T>> batch) {
  namespace asio = boost::asio;
  for (;;) {
    const std::size_t i = batch->next++;
    if (i >= batch->branches.size()) co_return;
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      batch->outcomes[i].emplace(
          support::fail(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted))));
      continue;
    }
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(batch->branches[i]);
        batch->outcomes[i].emplace();
      } else {
        T value = co_await std::move(batch->branches[i]);
        batch->outcomes[i].emplace(std::move(value));
      }
    } catch (...) {
      batch->outcomes[i].emplace(support::fail(std::current_exception()));
    }
  }
}

// Runs the batch with at most `max_in_flight` places (no_limit: one per branch). The batch must
// not be empty: a group of no operations would never complete.
template <class T>
boost::asio::awaitable<void> run_batch(std::shared_ptr<Batch<T>> batch, std::size_t max_in_flight) {
  namespace asio = boost::asio;
  const auto ex = co_await asio::this_coro::executor;
  const std::size_t n = batch->branches.size();
  const std::size_t places = max_in_flight == no_limit ? n : std::min(n, max_in_flight);
  using Op = decltype(asio::co_spawn(ex, run_branches<T>(batch), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(places);
  for (std::size_t k = 0; k < places; ++k) ops.push_back(asio::co_spawn(ex, run_branches<T>(batch), asio::deferred));
  // The group passes the caller's cancellation on to every place.
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                             .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

template <class T>
boost::asio::awaitable<std::vector<Settled<T>>> settle(std::vector<boost::asio::awaitable<T>> branches,
                                                       std::size_t max_in_flight) {
  std::vector<Settled<T>> out;
  if (branches.empty()) co_return out;
  auto batch = std::make_shared<Batch<T>>(std::move(branches));
  co_await run_batch<T>(batch, max_in_flight);
  out.reserve(batch->outcomes.size());
  for (auto& o : batch->outcomes) out.push_back(std::move(*o));
  co_return out;
}

}  // namespace detail

// Every branch's outcome, in the order of `branches`.
template <class T>
boost::asio::awaitable<std::vector<Settled<T>>> when_all_settled(std::vector<boost::asio::awaitable<T>> branches,
                                                                 std::size_t max_in_flight = no_limit) {
  return detail::settle<T>(std::move(branches), max_in_flight);
}

// Every branch's value, in the order of `branches`; the first failure in that order is rethrown
// once all branches have ended.
template <class T>
requires(!std::is_void_v<T>) boost::asio::awaitable<std::vector<T>> when_all(
    std::vector<boost::asio::awaitable<T>> branches, std::size_t max_in_flight = no_limit) {
  std::vector<Settled<T>> settled = co_await detail::settle<T>(std::move(branches), max_in_flight);
  for (const Settled<T>& s : settled)
    if (!s) std::rethrow_exception(s.error());
  std::vector<T> out;
  out.reserve(settled.size());
  for (Settled<T>& s : settled) out.push_back(std::move(*s));
  co_return out;
}

inline boost::asio::awaitable<void> when_all(std::vector<boost::asio::awaitable<void>> branches,
                                             std::size_t max_in_flight = no_limit) {
  std::vector<Settled<void>> settled = co_await detail::settle<void>(std::move(branches), max_in_flight);
  for (const Settled<void>& s : settled)
    if (!s) std::rethrow_exception(s.error());
}

}  // namespace lumivane::runtime
