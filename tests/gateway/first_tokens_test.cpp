// Chats before their first token come first: a relay holds its next read while tickets count
// on its loop, no longer than its hold's limit and never for a ticket past its counted time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gateway/first_tokens.hpp"
#include "runtime/task.hpp"

namespace lumivane::gateway::first_tokens {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A relay's step: waits its turn as the relays do, then notes `name` (and when).
asio::awaitable<void> relay_step(std::vector<std::string>& order, std::string name, Clock::time_point* at = nullptr) {
  RelayTurn turn(co_await asio::this_coro::executor);
  if (turn.due()) co_await turn.wait();
  order.push_back(std::move(name));
  if (at != nullptr) *at = Clock::now();
}

TEST(FirstTokens, TicketsCountOnTheirOwnLoopUntilReleasedOrGone) {
  asio::io_context loop;
  asio::io_context other;
  const asio::any_io_executor here = loop.get_executor();
  RelayTurn turn(here);
  EXPECT_FALSE(turn.due());
  {
    Ticket a(here);
    EXPECT_TRUE(turn.due());
    {
      Ticket b(here);
      Ticket elsewhere(other.get_executor());
      EXPECT_EQ(counted(here), 2);
      EXPECT_EQ(counted(other.get_executor()), 1);
    }
    EXPECT_EQ(counted(here), 1);
    EXPECT_EQ(counted(other.get_executor()), 0);
    a.release();
    a.release();  // once only
    EXPECT_EQ(counted(here), 0);
    EXPECT_FALSE(turn.due());
  }
  EXPECT_EQ(counted(here), 0);

  // A relay with no ticket on its loop goes on without a turn of the loop.
  std::vector<std::string> order;
  asio::co_spawn(loop, relay_step(order, "relay"), asio::detached);
  asio::post(loop, [&] { order.push_back("posted after"); });
  loop.run();
  EXPECT_EQ(order, (std::vector<std::string>{"relay", "posted after"}));
}

TEST(FirstTokens, HeldRelaysGoTogetherWhenTheLastTicketGoes) {
  asio::io_context loop;
  auto first = std::make_unique<Ticket>(loop.get_executor());
  auto second = std::make_unique<Ticket>(loop.get_executor());
  std::vector<std::string> order;
  for (const char* name : {"relay 1", "relay 2", "relay 3"})
    asio::co_spawn(loop, relay_step(order, name), asio::detached);
  // Armed with the last release: the relays must go before half the hold's limit has passed from
  // there (a timer's end is only seen after the handlers the release queued have run).
  asio::steady_timer sentinel(loop);
  // Posted twice: the relays wait by then.
  asio::post(loop, [&] {
    asio::post(loop, [&] {
      first.reset();
      order.push_back("one ticket left");
      asio::post(loop, [&] {
        second->release();
        order.push_back("released");
        sentinel.expires_after(kLongestHold / 2);
        sentinel.async_wait([&](auto) { order.push_back("half the limit"); });
      });
    });
  });
  loop.run();
  EXPECT_EQ(order, (std::vector<std::string>{"one ticket left", "released", "relay 1", "relay 2", "relay 3",
                                             "half the limit"}));
  EXPECT_EQ(counted(loop.get_executor()), 0);
}

TEST(FirstTokens, AHoldEndsByItsLimitWhileATicketStaysAndTheTicketCountsOnlySoLong) {
  asio::io_context loop;
  const Clock::time_point start = Clock::now();
  Ticket stays(loop.get_executor());
  std::vector<std::string> order;
  std::vector<Clock::time_point> at(2);
  // Two holds one after the other: each ends by its limit, and none after the ticket's time.
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        co_await relay_step(order, "first hold", &at[0]);
        co_await relay_step(order, "second hold", &at[1]);
        RelayTurn turn(co_await asio::this_coro::executor);
        for (int holds = 0; holds < 100 && turn.due(); ++holds) co_await turn.wait();
        order.push_back("ticket aged");
      },
      asio::detached);
  loop.run();
  const Clock::time_point end = Clock::now();
  EXPECT_EQ(order, (std::vector<std::string>{"first hold", "second hold", "ticket aged"}));
  // Each hold lasts its limit, or until the ticket stops counting when that comes first.
  const Clock::time_point aged = start + kCountedFor;
  EXPECT_GE(at[0], std::min(start + kLongestHold, aged));
  EXPECT_GE(at[1], std::min(at[0] + kLongestHold, aged));
  EXPECT_GE(end - start, kCountedFor);
  EXPECT_LT(end - start, kCountedFor + 5s);  // the ticket stopped counting: the loop ran out
  EXPECT_EQ(counted(loop.get_executor()), 0);
  stays.release();  // aged out already: nothing to release
  EXPECT_EQ(counted(loop.get_executor()), 0);
}

TEST(FirstTokens, ATicketReleasedOnAnotherThreadCountsNoMoreAndTheHoldEndsByItsTime) {
  asio::io_context loop;
  auto ticket = std::make_shared<Ticket>(loop.get_executor());
  std::vector<std::string> order;
  asio::co_spawn(loop, relay_step(order, "relay"), asio::detached);
  std::thread releaser;
  asio::post(loop, [&] { releaser = std::thread([ticket = std::move(ticket)]() mutable { ticket.reset(); }); });
  const Clock::time_point start = Clock::now();
  loop.run();
  releaser.join();
  EXPECT_EQ(order, std::vector<std::string>{"relay"});
  EXPECT_GE(Clock::now() - start, kLongestHold);  // not cut short from the other thread
  EXPECT_LT(Clock::now() - start, kCountedFor + 5s);
  EXPECT_EQ(counted(loop.get_executor()), 0);
}

TEST(FirstTokens, ARelayAbortedWhileHeldLeavesTheNextOneAHoldOfItsOwn) {
  asio::io_context loop;
  const Clock::time_point start = Clock::now();
  Ticket stays(loop.get_executor());
  std::vector<std::string> order;
  runtime::TaskHandle aborted = runtime::spawn(loop.get_executor(), relay_step(order, "aborted relay"));
  Clock::time_point second_started;
  Clock::time_point second_went;
  asio::steady_timer later(loop);
  // A moment after its start, when the relay waits.
  asio::steady_timer abort_at(loop, 2ms);
  abort_at.async_wait([&](auto) {
    aborted.abort();
    // Past the first hold's end: a hold left open by the aborted relay would let the next one
    // through at once.
    later.expires_after(kLongestHold + 5ms);
    later.async_wait([&](auto) {
      second_started = Clock::now();
      asio::co_spawn(loop, relay_step(order, "next relay", &second_went), asio::detached);
    });
  });
  loop.run();
  EXPECT_EQ(order, std::vector<std::string>{"next relay"});  // the aborted one never went on
  EXPECT_GE(second_went, std::min(second_started + kLongestHold, start + kCountedFor));
}

// A chat's start: waits its turn, notes `name`, then queues `name`'s answer as the upstream
// would send it (posted: it runs after what the loop has queued by then), which calls
// `on_answer`; at its next wait a chat aborted meanwhile ends.
asio::awaitable<void> chat_start(std::vector<std::string>& order, std::string name,
                                 std::function<void()> on_answer = {}) {
  const asio::any_io_executor loop = co_await asio::this_coro::executor;
  co_await start_turn();
  order.push_back(name);
  asio::post(loop, [&order, name, on_answer] {
    order.push_back(name + " answered");
    if (on_answer) on_answer();
  });
  co_await asio::post(loop, asio::use_awaitable);
  order.push_back(name + " went on");
}

TEST(FirstTokens, ChatsStartOnePerTurnOfTheLoopAndTheAnswersBeforeThemComeFirst) {
  asio::io_context loop;
  const asio::any_io_executor here = loop.get_executor();
  std::vector<std::string> order;
  auto started = [&order] {
    std::vector<std::string> starts;
    for (const std::string& step : order)
      if (!step.ends_with(" went on")) starts.push_back(step);
    return starts;
  };
  for (const char* name : {"chat 1", "chat 2", "chat 3"}) asio::co_spawn(loop, chat_start(order, name), asio::detached);
  loop.run();
  // Each chat's answer before the next chat's start (all starts first without turns).
  EXPECT_EQ(started(), (std::vector<std::string>{"chat 1", "chat 1 answered", "chat 2", "chat 2 answered", "chat 3",
                                                 "chat 3 answered"}));

  // A chat cancelled while it waits in line leaves it: the next one has its turn, and so has a
  // chat coming once the line is empty again.
  order.clear();
  loop.restart();
  runtime::TaskHandle cancelled;
  asio::post(loop, [&] {
    runtime::spawn_now(here, chat_start(order, "first"));
    cancelled = runtime::spawn_now(here, chat_start(order, "cancelled"));  // in line now
    runtime::spawn_now(here, chat_start(order, "third"));
    cancelled.abort();
  });
  loop.run();
  loop.restart();
  runtime::spawn(here, chat_start(order, "later"));
  loop.run();
  EXPECT_EQ(started(), (std::vector<std::string>{"first", "first answered", "third", "third answered", "later",
                                                 "later answered"}));

  // A chat aborted once woken has had its turn: its start runs, it ends at its next wait, and the
  // line goes on without it.
  order.clear();
  loop.restart();
  runtime::TaskHandle woken;
  asio::post(loop, [&] {
    runtime::spawn_now(here, chat_start(order, "first", [&] { woken.abort(); }));  // woken then
    woken = runtime::spawn_now(here, chat_start(order, "woken"));
    runtime::spawn_now(here, chat_start(order, "third"));
  });
  loop.run();
  EXPECT_EQ(started(), (std::vector<std::string>{"first", "first answered", "woken", "woken answered", "third",
                                                 "third answered"}));
  EXPECT_EQ(std::count(order.begin(), order.end(), "woken went on"), 0);
  EXPECT_EQ(std::count(order.begin(), order.end(), "third went on"), 1);
}

TEST(FirstTokens, TicketsAndHoldsOutliveTheirLoopHarmlessly) {
  std::shared_ptr<Ticket> kept;
  {
    asio::io_context loop;
    kept = std::make_shared<Ticket>(loop.get_executor());
    std::vector<std::string> order;
    asio::co_spawn(loop, relay_step(order, "relay"), asio::detached);
    loop.run_for(5ms);  // the relay waits when the loop goes
    EXPECT_TRUE(order.empty());
  }
  kept->release();  // its loop is gone
  kept.reset();
}

}  // namespace
}  // namespace lumivane::gateway::first_tokens
