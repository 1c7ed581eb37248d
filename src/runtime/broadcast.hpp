#pragma once
// Broadcast channel of texts (JSON messages), shared without copying.
//
// Every receiver sees each message sent after it subscribed, in order. The channel keeps the last
// `capacity` messages; a receiver that falls further behind loses the oldest ones and is told how
// many on its next receive, then continues with the oldest message still kept. A message is freed
// once every receiver has seen it. When every sender is gone, receivers get the remaining messages
// and then `closed`.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace lumivane::runtime {

namespace detail {
struct BroadcastCore;
}

struct BroadcastResult {
  enum class Kind {
    message,  // `text` holds the message
    lagged,   // `skipped` messages were lost; the next receive continues after them
    closed,   // every sender is gone and everything was received
    empty,    // try_recv only: nothing to receive yet
  };
  Kind kind = Kind::empty;
  std::shared_ptr<const std::string> text;
  std::uint64_t skipped = 0;

  bool is_message() const { return kind == Kind::message; }
  bool is_lagged() const { return kind == Kind::lagged; }
  bool is_closed() const { return kind == Kind::closed; }
};

// Receiving side. Move-only; one task receives at a time. Dropping it unsubscribes.
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;  // receives `closed` at once
  BroadcastReceiver(BroadcastReceiver&& o) noexcept;
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver();

  // Waits for the next message (or lag notice, or closed). Cancellation-aware: an aborted
  // receive loses nothing.
  boost::asio::awaitable<BroadcastResult> recv();
  BroadcastResult try_recv();

 private:
  friend class Broadcast;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastCore> core, std::uint64_t next);
  void reset();
  std::shared_ptr<detail::BroadcastCore> core_;
  std::uint64_t next_ = 0;  // sequence number of the next message to receive
};

// Sending side. Copies share the channel; the channel closes when the last copy is destroyed.
// Thread-safe.
class Broadcast {
 public:
  static constexpr std::size_t DEFAULT_CAPACITY = 512;

  explicit Broadcast(std::size_t capacity = DEFAULT_CAPACITY);  // throws on 0
  Broadcast(const Broadcast& o);
  Broadcast& operator=(const Broadcast& o);
  ~Broadcast();

  // Returns false (and drops the message) when nobody is subscribed.
  bool send(std::shared_ptr<const std::string> text) const;
  bool send(std::string text) const;

  BroadcastReceiver subscribe() const;
  std::size_t receiver_count() const;
  std::size_t capacity() const;

 private:
  std::shared_ptr<detail::BroadcastCore> core_;
};

}  // namespace lumivane::runtime
