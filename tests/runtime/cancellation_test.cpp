// Telling this task's abort apart from other failures: rethrow_if_cancelled (error codes) and
// is_cancellation (exceptions).
#include "runtime/task.hpp"

#include "runtime_test_util.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace lumivane::runtime {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using testing::RuntimeTest;
using testing::wait_until;

TEST(IsCancellation, OnlyAnAbortedOperation) {
  const boost::system::system_error aborted(asio::error::operation_aborted);
  const boost::system::system_error refused(asio::error::connection_refused);
  const boost::system::system_error timed_out(asio::error::timed_out);
  const std::runtime_error other("operation aborted");
  EXPECT_TRUE(is_cancellation(aborted));
  EXPECT_TRUE(is_cancellation(static_cast<const std::exception&>(aborted)));
  EXPECT_FALSE(is_cancellation(refused));
  EXPECT_FALSE(is_cancellation(timed_out));
  EXPECT_FALSE(is_cancellation(other));
  EXPECT_FALSE(is_cancellation(TaskAborted()));  // another task's abort, seen through its result

  EXPECT_TRUE(is_cancellation(std::make_exception_ptr(aborted)));
  EXPECT_FALSE(is_cancellation(std::make_exception_ptr(refused)));
  EXPECT_FALSE(is_cancellation(std::exception_ptr()));
  EXPECT_FALSE(is_cancellation(std::make_exception_ptr(42)));
}

// Waits an hour on a timer with error codes instead of exceptions, hands the error to
// rethrow_if_cancelled and records that it got past it. With `cancel_locally` the timer is
// cancelled by the code itself (as a time limit closing a socket would), not by an abort.
awaitable<void> wait_and_check(bool cancel_locally, std::atomic<bool>* waiting, std::atomic<bool>* past,
                               boost::system::error_code* seen) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  if (cancel_locally) asio::post(timer.get_executor(), [&timer] { timer.cancel(); });
  waiting->store(true);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  *seen = ec;
  co_await rethrow_if_cancelled(ec);
  past->store(true);
}

TEST_F(RuntimeTest, RethrowIfCancelledOnlyForThisTasksAbort) {
  {
    // A local cancel: operation_aborted, but the task was not aborted, so it carries on.
    std::atomic<bool> waiting{false}, past{false};
    boost::system::error_code seen;
    TaskHandle h = spawn(rt.executor(), wait_and_check(true, &waiting, &past, &seen));
    EXPECT_TRUE(rt.block_on(h.join()).completed());
    EXPECT_EQ(seen, asio::error::operation_aborted);
    EXPECT_TRUE(past.load());
  }
  {
    // The task's abort: the same error code, rethrown, and the task ends there.
    std::atomic<bool> waiting{false}, past{false};
    boost::system::error_code seen;
    TaskHandle h = spawn(rt.executor(), wait_and_check(false, &waiting, &past, &seen));
    ASSERT_TRUE(wait_until([&] { return waiting.load(); }));
    h.abort();
    TaskResult r = rt.block_on(h.join());
    EXPECT_TRUE(r.aborted());
    EXPECT_EQ(seen, asio::error::operation_aborted);
    EXPECT_FALSE(past.load());
    EXPECT_TRUE(is_cancellation(r.error));
  }
}

awaitable<void> check_code(boost::system::error_code ec) { co_await rethrow_if_cancelled(ec); }

TEST_F(RuntimeTest, RethrowIfCancelledIgnoresOtherCodes) {
  EXPECT_NO_THROW(rt.block_on(check_code({})));
  EXPECT_NO_THROW(rt.block_on(check_code(asio::error::connection_reset)));
  EXPECT_NO_THROW(rt.block_on(check_code(asio::error::operation_aborted)));  // not aborted
}

}  // namespace
}  // namespace lumivane::runtime
