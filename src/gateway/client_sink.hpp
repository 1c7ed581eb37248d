#pragma once
// The client's side of a streamed answer: the sending end of its chunk channel, which gives up
// on a client that went away or stopped reading.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway/openai_contract.hpp"
#include "runtime/clock.hpp"

namespace lumivane::gateway::stream_task {

// A chunk send that makes no progress for this long counts as a client that went away.
inline constexpr std::chrono::seconds kStalledClientLimit{60};

// The sending end of a streaming client's chunk channel. A send that fails (the client went
// away) or that waits longer than the stall limit drops the client: later sends are skipped
// at once, and the task reads its upstream on to the end. The end of a stream is never lost
// to a full channel: a failure and the last bytes are queued past the channel's bound, and a
// client dropped for stalling gets a failure after what was queued, so its body breaks off
// instead of ending as if complete. Move-only.
class ClientSink {
 public:
  explicit ClientSink(openai_contract::ChunkSender tx, runtime::Clock::duration stall_limit = kStalledClientLimit,
                      runtime::Clock& clock = runtime::system_clock());
  ClientSink(ClientSink&&) noexcept = default;
  ClientSink& operator=(ClientSink&&) noexcept = default;

  // Queues bytes of the event stream (waits while the channel is full). Never fails.
  boost::asio::awaitable<void> send(std::string bytes);
  // The same when it needs no wait: true once the bytes are queued (or skipped, the client gone);
  // false, with `bytes` as they were, when the channel is full and send() must wait for room.
  // Most sends find room: they take no coroutine.
  bool send_now(std::string& bytes);
  // Ends the client's body with a failure (the client sees a broken stream). Never waits.
  void fail(std::string message);
  // Queues the stream's last bytes and closes the channel. Never waits.
  void send_last(std::string bytes);
  // Closes the channel: the client's body ends after what was queued.
  void close() { tx_.close(); }
  bool gone() const { return gone_; }
  // Keeps `what` alive as long as this sink (the task that sends with it) lives.
  void hold(std::shared_ptr<void> what) { held_ = std::move(what); }

 private:
  // Drops the client: its body fails after what was queued.
  void drop(std::string message);

  openai_contract::ChunkSender tx_;
  runtime::Clock::duration stall_limit_;
  runtime::Clock* clock_;
  bool gone_ = false;
  std::shared_ptr<void> held_;
};

// The failure a client dropped for not reading gets after its queued bytes.
inline constexpr std::string_view kClientStalled = "client stopped reading";

}  // namespace lumivane::gateway::stream_task
