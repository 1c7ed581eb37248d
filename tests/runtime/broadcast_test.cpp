/*
 * Checks a broadcast channel in which each receiver has a bounded buffer of its own and one
 * message text is shared by all. Sending never waits: a receiver that falls behind loses its
 * oldest messages and is told how many before it reads on. Results are turned into short strings,
 * so whole sequences of messages, lags and the close can be compared at once. The plain tests poll
 * with try_recv; those on the runtime wait in recv, where wake-ups from other threads, closing and
 * aborting matter.
 */
#include "runtime/broadcast.hpp"

#include "runtime/task.hpp"
#include "runtime_test_util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace lumivane::runtime {
namespace {

using boost::asio::awaitable;
using testing::EventLog;
using testing::RuntimeTest;
using testing::wait_until;

// The text is read only for a message. The switch has no default, so a compiler can warn when a
// new kind is added.
std::string describe(const BroadcastResult& r) {
  switch (r.kind) {
    case BroadcastResult::Kind::message:
      return *r.text;
    case BroadcastResult::Kind::lagged:
      return "lagged " + std::to_string(r.skipped);
    case BroadcastResult::Kind::closed:
      return "closed";
    case BroadcastResult::Kind::empty:
      return "empty";
  }
  return "?";
}

// Receives until closed (or `limit` results) and returns their descriptions.
awaitable<std::vector<std::string>> drain(BroadcastReceiver* rx, std::size_t limit) {
  std::vector<std::string> out;
  // While a sender lives, recv waits on an empty buffer, so the limit must not exceed the number
  // of results still to come.
  while (out.size() < limit) {
    BroadcastResult r = co_await rx->recv();
    out.push_back(describe(r));
    if (r.is_closed()) break;
  }
  co_return out;
}

TEST(BroadcastBasics, SendingWithoutReceiversFailsHarmlessly) {
  Broadcast tx;
  EXPECT_EQ(tx.capacity(), 512u);
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.send("{\"before\":true}"));
  {
    // The inner scope ends this receiver's life; its destructor must lower the count for the
    // checks after it.
    BroadcastReceiver rx = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 1u);
    EXPECT_TRUE(tx.send("{\"after\":true}"));
    // Only what was sent after subscribing.
    EXPECT_EQ(describe(rx.try_recv()), "{\"after\":true}");
    EXPECT_EQ(describe(rx.try_recv()), "empty");
  }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.send("{}"));
  EXPECT_THROW(Broadcast(0), std::invalid_argument);
}

TEST(BroadcastBasics, EveryReceiverGetsTheSameSharedText) {
  Broadcast tx;
  BroadcastReceiver a = tx.subscribe();
  BroadcastReceiver b = tx.subscribe();
  ASSERT_TRUE(tx.send("snapshot"));
  BroadcastResult ra = a.try_recv();
  BroadcastResult rb = b.try_recv();
  ASSERT_TRUE(ra.is_message() && rb.is_message());
  // Compares the pointers, not the characters.
  EXPECT_EQ(ra.text.get(), rb.text.get());  // no copies
}

TEST_F(RuntimeTest, ReceiverThatFellBehindIsToldAndContinuesWithTheOldestKept) {
  Broadcast tx;  // 512 per receiver
  BroadcastReceiver rx = tx.subscribe();
  // One message more than the buffer holds, so exactly #1 is dropped.
  for (int i = 1; i <= 513; ++i) ASSERT_TRUE(tx.send("#" + std::to_string(i)));
  std::vector<std::string> got = rt.block_on(drain(&rx, 513));
  ASSERT_EQ(got.size(), 513u);
  EXPECT_EQ(got[0], "lagged 1");
  // The lag notice takes index 0, so message #i sits at i - 1.
  for (int i = 2; i <= 513; ++i) EXPECT_EQ(got[i - 1], "#" + std::to_string(i));
  EXPECT_EQ(describe(rx.try_recv()), "empty");
}

TEST(BroadcastLag, CountsOnlyWhatThisReceiverMissed) {
  struct Case {
    std::size_t capacity;
    int read_first;  // messages the slow receiver reads before the burst
    int burst;
    std::vector<std::string> expected;
  };
  // The skipped count is the unread messages less the capacity. In the first case 10 - 4 = 6, so
  // m7 is the oldest kept. In the last, m1 and m2 were read before the burst and don't count: 5 -
  // 4 = 1, and only m3 is lost.
  const std::vector<Case> cases = {
      {4, 0, 10, {"lagged 6", "m7", "m8", "m9", "m10", "empty"}},
      {1, 0, 3, {"lagged 2", "m3", "empty"}},
      {4, 2, 4, {"m3", "m4", "m5", "m6", "empty"}},  // exactly at capacity: nothing lost
      {4, 2, 5, {"lagged 1", "m4", "m5", "m6", "m7", "empty"}},
  };
  for (const Case& c : cases) {
    Broadcast tx(c.capacity);
    BroadcastReceiver slow = tx.subscribe();
    BroadcastReceiver fast = tx.subscribe();
    int n = 0;
    for (int i = 0; i < c.read_first; ++i) {
      tx.send("m" + std::to_string(++n));
      slow.try_recv();
    }
    for (int i = 0; i < c.burst; ++i) {
      tx.send("m" + std::to_string(++n));
      // This reader may start the burst with two unread messages, but it takes one for each sent,
      // so it never holds more than three of its four places.
      EXPECT_TRUE(fast.try_recv().is_message());  // a reader that keeps up never lags
    }
    std::vector<std::string> got;
    for (;;) {
      got.push_back(describe(slow.try_recv()));
      // The sender is still alive, so the sequence ends with "empty" and not with "closed".
      if (got.back() == "empty") break;
    }
    EXPECT_EQ(got, c.expected) << "capacity " << c.capacity << " burst " << c.burst;
  }
}

TEST_F(RuntimeTest, ClosedOnlyAfterTheLastSenderAndTheBufferedMessages) {
  // Both senders are held by pointer so that each can be destroyed at a chosen moment.
  auto tx = std::make_unique<Broadcast>();
  BroadcastReceiver rx = tx->subscribe();
  auto copy = std::make_unique<Broadcast>(*tx);
  tx->send("a");
  tx.reset();
  EXPECT_EQ(describe(rx.try_recv()), "a");
  EXPECT_EQ(describe(rx.try_recv()), "empty");  // a copy still sends
  copy->send("b");
  copy->send("c");
  copy.reset();
  EXPECT_EQ(rt.block_on(drain(&rx, 10)), (std::vector<std::string>{"b", "c", "closed"}));
}

// Both pointers are borrowed: the receiver and the log must outlive the task.
awaitable<void> log_messages(BroadcastReceiver* rx, EventLog* log) {
  for (;;) {
    BroadcastResult r = co_await rx->recv();
    log->add(describe(r));
    if (r.is_closed()) co_return;
  }
}

TEST_F(RuntimeTest, WaitingReceiverIsWokenBySendsFromOtherThreads) {
  auto tx = std::make_unique<Broadcast>();
  BroadcastReceiver rx = tx->subscribe();
  EventLog log;
  TaskHandle t = spawn(rt.executor(), log_messages(&rx, &log));
  std::thread sender([&] {
    // 100 messages fit the default buffer of 512, so even a slow receiver can't lag here.
    for (int i = 0; i < 100; ++i) tx->send(std::to_string(i));
  });
  sender.join();
  ASSERT_TRUE(wait_until([&] { return log.size() == 100; }));
  tx.reset();  // wakes the waiting receiver with closed
  // Joining first makes sure that "closed" is logged before the events are read.
  EXPECT_TRUE(rt.block_on(t.join()).completed());
  std::vector<std::string> events = log.events();
  ASSERT_EQ(events.size(), 101u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(events[i], std::to_string(i));
  EXPECT_EQ(events[100], "closed");
}

// A withdrawn receive must not stay registered, or it would swallow the next message.
TEST_F(RuntimeTest, AbortedReceiveLosesNothing) {
  Broadcast tx;
  BroadcastReceiver rx = tx.subscribe();
  EventLog log;
  TaskHandle t = spawn(rt.executor(), log_messages(&rx, &log));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  t.abort();
  EXPECT_TRUE(rt.block_on(t.join()).aborted());
  ASSERT_TRUE(tx.send("kept"));
  EXPECT_EQ(describe(rx.try_recv()), "kept");
  EXPECT_TRUE(log.events().empty());
}

}  // namespace
}  // namespace lumivane::runtime
