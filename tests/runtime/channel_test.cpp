/*
 * Checks a bounded channel with many senders and one receiver: a full channel makes send wait and
 * try_send refuse, and receiving frees the place again. Small coroutines send or collect on the
 * runtime while the test acts from its own thread. The end is reached only when the last sender is
 * gone and the buffer is drained, so tests that collect everything must first drop or close each
 * sender. Other tests abort or time out a waiting operation and check that no item and no place is
 * lost.
 */
#include "runtime/channel.hpp"

#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime_test_util.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace lumivane::runtime {
namespace {

using boost::asio::awaitable;
using testing::EventLog;
using testing::RuntimeTest;
using testing::wait_until;

// The value is taken by value so that the coroutine's frame owns it while the send waits; the
// sender is only borrowed.
awaitable<bool> send_one(ChannelSender<std::string>* tx, std::string value) {
  co_return co_await tx->send(std::move(value));
}

awaitable<std::optional<std::string>> recv_one(ChannelReceiver<std::string>* rx) { co_return co_await rx->recv(); }

// Owns its sender, so finishing the coroutine drops it. That is what lets collect() see the end in
// the first test.
awaitable<void> produce(ChannelSender<int> tx, int from, int to, EventLog* log) {
  for (int i = from; i <= to; ++i) {
    // False means nobody receives any more.
    if (!co_await tx.send(i)) co_return;
    log->add("sent " + std::to_string(i));
  }
}

// Returns only at the end of the channel; a sender left open would keep it waiting forever.
awaitable<std::vector<int>> collect(ChannelReceiver<int>* rx) {
  std::vector<int> out;
  while (std::optional<int> v = co_await rx->recv()) out.push_back(*v);
  co_return out;
}

TEST_F(RuntimeTest, SenderWaitsWhileFullAndEverythingArrivesInOrder) {
  auto [tx, rx] = make_channel<int>(2);
  EventLog log;
  TaskHandle producer = spawn(rt.executor(), produce(std::move(tx), 1, 6, &log));
  ASSERT_TRUE(wait_until([&] { return log.size() == 2; }));
  // The buffer holds 1 and 2; the producer waits with 3.
  std::optional<int> first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1);
  // Taking 1 made room for 3, and each further receive lets the producer go on.
  EXPECT_EQ(rt.block_on(collect(&rx)), (std::vector<int>{2, 3, 4, 5, 6}));
  EXPECT_TRUE(rt.block_on(producer.join()).completed());
}

TEST_F(RuntimeTest, EndComesAfterTheBufferedItemsOfTheLastSender) {
  auto [tx, rx] = make_channel<int>(8);
  ChannelSender<int> tx2 = tx;
  int a = 1, b = 2, c = 3;
  EXPECT_EQ(tx.try_send(std::move(a)), TrySend::sent);
  EXPECT_EQ(tx.try_send(std::move(b)), TrySend::sent);
  tx.close();
  // A refused value isn't moved from, so c can be sent again through tx2 below.
  EXPECT_EQ(tx.try_send(std::move(c)), TrySend::closed);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  // try_recv gives nullopt for an empty channel and for an ended one alike; only recv tells them
  // apart, by waiting.
  EXPECT_EQ(rx.try_recv(), std::nullopt);  // empty, but tx2 still sends
  EXPECT_EQ(tx2.try_send(std::move(c)), TrySend::sent);
  { ChannelSender<int> gone = std::move(tx2); }
  EXPECT_EQ(rt.block_on(collect(&rx)), (std::vector<int>{3}));
}

// The capacity of 1 makes the second send fail. The caller keeps its value and may try again.
TEST(ChannelTry, FullKeepsTheValueAndClosedReportsIt) {
  auto [tx, rx] = make_channel<std::string>(1);
  std::string first = "chunk-1", second = "chunk-2";
  EXPECT_EQ(tx.try_send(std::move(first)), TrySend::sent);
  EXPECT_EQ(tx.try_send(std::move(second)), TrySend::full);
  EXPECT_EQ(second, "chunk-2");  // not moved from
  EXPECT_FALSE(tx.is_closed());
  // The receiver's close stops new items but drops none already buffered.
  rx.close();  // refuses new items; the buffered one can still be received
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(std::move(second)), TrySend::closed);
  EXPECT_EQ(rx.try_recv(), "chunk-1");
  EXPECT_THROW(make_channel<int>(0), std::invalid_argument);
}

TEST_F(RuntimeTest, AWeightedChannelHoldsItsWeightAndReturnsItOnReceive) {
  // The bound is 10 units of weight, here characters, not 10 items.
  auto [tx, rx] = make_weighted_channel<std::string>(10, [](const std::string& s) { return s.size(); });
  const std::pair<std::string, TrySend> sends[] = {
      {"aaaa", TrySend::sent},    // 4 of 10
      {"bbbbbb", TrySend::sent},  // 10 of 10
      {"", TrySend::full},        // even an empty item weighs 1
      {"c", TrySend::full},
  };
  // Copies each pair, since the table is const and the value is to be moved from.
  for (auto [value, expected] : sends) EXPECT_EQ(tx.try_send(std::move(value)), expected) << value;
  // A waiting send gets its place once enough weight was received, not before.
  ValueTaskHandle<bool> waiting = spawn(rt.executor(), send_one(&tx, "ddddd"));
  EXPECT_EQ(rx.try_recv(), "aaaa");  // 4 free: "ddddd" still waits
  // Now all 10 units are free, so the waiting item of weight 5 goes in.
  EXPECT_EQ(rx.try_recv(), "bbbbbb");
  EXPECT_TRUE(rt.block_on(waiting.result()));
  // An item heavier than the whole bound passes alone.
  EXPECT_EQ(rx.try_recv(), "ddddd");
  std::string heavy(25, 'h'), light = "l";
  // 25 exceeds the bound of 10 and could never fit, so it is let in because the channel is empty.
  // It then fills it alone: even one more character has to wait until it is received.
  EXPECT_EQ(tx.try_send(std::move(heavy)), TrySend::sent);
  EXPECT_EQ(tx.try_send(std::move(light)), TrySend::full);
  EXPECT_EQ(rx.try_recv(), std::string(25, 'h'));
  EXPECT_EQ(tx.try_send(std::move(light)), TrySend::sent);
}

// A last item must get through even when the channel is full, without waiting. It still queues
// behind the buffered items, and closing afterwards doesn't lose it.
TEST(ChannelTry, TheLastItemGoesPastTheBound) {
  auto [tx, rx] = make_channel<std::string>(1);
  std::string filler = "chunk";
  ASSERT_EQ(tx.try_send(std::move(filler)), TrySend::sent);
  EXPECT_TRUE(tx.send_last("end"));
  tx.close();
  EXPECT_EQ(rx.try_recv(), "chunk");
  EXPECT_EQ(rx.try_recv(), "end");
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  auto [tx2, rx2] = make_channel<std::string>(1);
  rx2.close();
  EXPECT_FALSE(tx2.send_last("end"));  // nobody receives
}

TEST_F(RuntimeTest, DroppingTheReceiverWakesBlockedSendersWithFalse) {
  auto [tx, rx] = make_channel<std::string>(1);
  // Held by pointer so that the receiver can be destroyed while the send waits.
  auto rx_owner = std::make_unique<ChannelReceiver<std::string>>(std::move(rx));
  std::string filler = "x";
  ASSERT_EQ(tx.try_send(std::move(filler)), TrySend::sent);
  ValueTaskHandle<bool> blocked = spawn(rt.executor(), send_one(&tx, "y"));
  // Both orders must give false: a parked send is woken, a late one finds the receiver gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // usually parked by now; either way
  rx_owner.reset();
  EXPECT_FALSE(rt.block_on(blocked.result()));
  EXPECT_FALSE(rt.block_on(send_one(&tx, "z")));
}

// The aborted send must withdraw both its value and its claim to a place. After "first" is taken
// the channel is empty, and a new item fits.
TEST_F(RuntimeTest, AbortedSendLeavesNothingBehind) {
  auto [tx, rx] = make_channel<std::string>(1);
  std::string filler = "first";
  ASSERT_EQ(tx.try_send(std::move(filler)), TrySend::sent);
  ValueTaskHandle<bool> blocked = spawn(rt.executor(), send_one(&tx, "never"));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  blocked.abort();
  EXPECT_TRUE(rt.block_on(blocked.join()).aborted());
  EXPECT_EQ(rx.try_recv(), "first");
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  std::string next = "next";
  EXPECT_EQ(tx.try_send(std::move(next)), TrySend::sent);  // its place was not leaked
}

// The item sent after the abort must go to the next receive and not to the one withdrawn.
TEST_F(RuntimeTest, AbortedReceiveLosesNothing) {
  auto [tx, rx] = make_channel<std::string>(4);
  ValueTaskHandle<std::optional<std::string>> waiting = spawn(rt.executor(), recv_one(&rx));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  waiting.abort();
  EXPECT_TRUE(rt.block_on(waiting.join()).aborted());
  std::string item = "item";
  ASSERT_EQ(tx.try_send(std::move(item)), TrySend::sent);
  EXPECT_EQ(rt.block_on(recv_one(&rx)), "item");
}

// A receive raced against a timeout, as the gateway and poller do.
awaitable<std::string> recv_or_timeout(ChannelReceiver<std::string>* rx, Clock* clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Index 0 is the receive and index 1 the sleep, which carries no value. The race cancels the
  // loser and waits for it to finish.
  std::variant<std::optional<std::string>, std::monostate> r =
      co_await (rx->recv() || clock->sleep(std::chrono::seconds(1)));
  if (r.index() == 1) co_return "timeout";
  // An ended channel gives an empty optional, shown as "end".
  co_return std::get<0>(r).value_or("end");
}

TEST_F(RuntimeTest, TimeoutRaceWithdrawsTheLosingReceive) {
  auto [tx, rx] = make_channel<std::string>(4);
  ManualClock clock;
  ValueTaskHandle<std::string> t = spawn(rt.executor(), recv_or_timeout(&rx, &clock));
  // The clock moves only by hand, so the sleep must be registered before the advance; one begun
  // later would wait for a second that never comes.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(rt.block_on(t.result()), "timeout");
  std::string item = "late";
  ASSERT_EQ(tx.try_send(std::move(item)), TrySend::sent);
  EXPECT_EQ(rt.block_on(recv_or_timeout(&rx, &clock)), "late");  // the timed-out receive took nothing
  EXPECT_EQ(clock.sleepers(), 0u);                               // nor left its sleep behind
}

awaitable<void> send_range(ChannelSender<int>* tx, int from, int count) {
  for (int i = from; i < from + count; ++i) co_await tx->send(i);
}

TEST_F(RuntimeTest, SendersOnSeveralThreadsLoseNothing) {
  auto [tx, rx] = make_channel<int>(64);
  ValueTaskHandle<std::vector<int>> consumer = spawn(rt.executor(), collect(&rx));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread gets its own copy of the sender and of t, which the loop goes on changing. The
    // lambda is mutable because send_range takes a pointer to a non-const sender.
    threads.emplace_back([&, t, sender = tx]() mutable { rt.block_on(send_range(&sender, t * 1000, 1000)); });
  }
  // The copies keep the channel open for the threads; without this close the original would too,
  // and the consumer would never finish.
  tx.close();
  for (auto& th : threads) th.join();
  std::vector<int> got = rt.block_on(consumer.result());
  ASSERT_EQ(got.size(), 4000u);
  // Each sender's items arrive in its own order.
  std::vector<int> last(4, -1);
  // v / 1000 names the sender: 2345 came from sender 2. Starting at -1 lets sender 0's first item,
  // 0, count as an increase. Items of different senders may mix freely.
  for (int v : got) {
    EXPECT_GT(v, last[v / 1000]);
    last[v / 1000] = v;
  }
}

}  // namespace
}  // namespace lumivane::runtime
