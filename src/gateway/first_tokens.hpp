#pragma once
// Chats before their first token come first on their event loop.
//
// A burst of new chats and the relays of streams already under way share one event loop. Left
// to the loop's order, a new chat's steps (its request read, its upstream send, its answer's head
// and first event) wait behind every relay read queued meanwhile, and every chat of a burst gets
// its first token late. So a chat holds a `Ticket` on its loop from its request to its first
// token, and a relay whose first token is out waits its `RelayTurn` before its next upstream read
// while tickets are held on its loop: what the upstream sends meanwhile waits in the socket
// and goes out in fewer, larger pieces once the tickets are gone.
//
// Two bounds keep a relay from waiting on a chat that is slow for other reasons: a relay waits
// at most `kLongestHold` at a time, and a ticket counts for `kCountedFor` after it was taken,
// then no longer (an upstream still loading its model, say, keeps its chat from its first token
// for seconds: that is not this loop's work).
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace lumivane::gateway::first_tokens {

inline constexpr std::chrono::milliseconds kLongestHold{20};
inline constexpr std::chrono::milliseconds kCountedFor{100};

struct Waiting;  // one loop's tickets

// One chat before its first token, counted on the loop of the executor it was taken with (from
// that loop's thread) until `release()` or its destruction, on any thread. An executor that is
// no io_context's counts nothing.
class Ticket {
 public:
  explicit Ticket(const boost::asio::any_io_executor& loop);
  ~Ticket();
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;

  // The first token is out, or none will come: the ticket counts no more. Idempotent.
  void release();

 private:
  friend struct Waiting;
  std::shared_ptr<Waiting> waiting_;  // none when it counts nowhere
  std::chrono::steady_clock::time_point taken_;
  Ticket* prev_ = nullptr;  // in taking order, guarded by the loop's mutex
  Ticket* next_ = nullptr;
  bool counted_ = true;
};

class Gate;

// Where a relay of a stream whose first token is out waits before its next upstream read, made
// once per relay on its loop and used there.
class RelayTurn {
 public:
  explicit RelayTurn(const boost::asio::any_io_executor& loop);
  // Whether a ticket counts on the loop: the relay should wait before its next read.
  bool due();
  // Waits until no ticket counts, or `kLongestHold` passed, or the oldest ticket stops
  // counting (whichever comes first).
  boost::asio::awaitable<void> wait();

 private:
  Gate* gate_;  // none when the loop is no io_context: the relay never waits
  std::shared_ptr<Waiting> waiting_;
};

// Chats start their way upstream one per turn of their loop. A chat's start runs until its first
// wait (a pass-through chat's route, body and upstream request) and is a few dozen microseconds
// of the loop's work; a burst of chats read together would run all their starts back to back,
// and the answer to the first chat, there long before, would wait for every start of the burst.
// So a chat waits here for its turn: the first at once, each next one once the loop has run what
// was queued when the one before it took its turn (the answers that came meanwhile above all). A
// chat cancelled while it waits leaves the line. What a chat does after its first wait (an Ollama
// chat's request, once its context check is answered) is not spaced. On an executor that is no
// io_context's, no wait.
boost::asio::awaitable<void> start_turn();

// Tickets counting on the loop of `loop`, for tests and measurements.
int counted(const boost::asio::any_io_executor& loop);

}  // namespace lumivane::gateway::first_tokens
