#pragma once
// WebSocket connections of the local server.
//
// A route takes over its connection by answering with websocket_upgrade():
//
//   web::Response ws_route(web::Request req) {          // GET /api/ws
//     if (auto refused = web::websocket_rejection(req)) return *refused;
//     return web::websocket_upgrade([](web::WebSocket ws) { return talk(std::move(ws)); });
//   }
//
// The server sends the 101 answer (with the response's headers added, so layers such as
// CORS still apply), then runs the handler with the socket; the connection closes when the
// handler returns. One receive() may be in flight at a time; sends and queued frames go out in
// the order they were given.
//
// Everything a connection sends (messages, and the pongs and close frames the protocol answers
// with) goes through one queue of complete frames. Frames that wait together leave in one
// write, and queue_frame() never waits: a broadcast writes the same shared frame to every
// client at the moment it is made, and a client that stops reading holds nobody else.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "web/message.hpp"

namespace lumivane::web {

struct WsMessage {
  bool binary = false;
  std::string data;
};

class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // The next text or binary message; nullopt once the peer closed or the connection failed.
  // Pings are answered and close frames acknowledged on the way.
  boost::asio::awaitable<std::optional<WsMessage>> receive();
  // False when the message could not be sent (the connection is gone).
  boost::asio::awaitable<bool> send_text(std::string text);
  // The same for a text shared with other senders; the frame is made from it (a broadcast to
  // many clients makes its frame once with text_frame() and queues it instead).
  boost::asio::awaitable<bool> send_text(std::shared_ptr<const std::string> text);
  // Sends a close frame (when still open) and waits for the peer's.
  boost::asio::awaitable<void> close(std::uint16_t code = 1000);
  // Drops the connection at once, without a close frame; pending operations end.
  void abort();
  bool is_open() const;

  const SocketAddr& peer() const;

  // Queues a complete frame (see text_frame) behind the ones already queued; when no write is
  // in flight, writing starts at once (the bytes usually reach the socket before this returns).
  // Never waits. False, and the connection is dropped, when the connection is gone or when the
  // frames already waiting behind the one in flight exceed kMaxQueuedBytes (a client that
  // stopped reading). Runtime thread only.
  bool queue_frame(std::shared_ptr<const std::string> frame);
  // Waits until everything queued so far has been written; false when the connection failed.
  boost::asio::awaitable<bool> flush();

 private:
  std::shared_ptr<Impl> impl_;
};

// The answer to a request that cannot be upgraded (405 for another method, 400 with a plain
// text for a missing or wrong upgrade header), or nullopt when it can.
std::optional<Response> websocket_rejection(const Request& req);
// The answer that makes the server complete the handshake and run `handler`.
Response websocket_upgrade(WebSocketHandler handler);

// The most a connection lets wait behind the frame it is writing.
inline constexpr std::size_t kMaxQueuedBytes = 32 * 1024 * 1024;

// A complete, final, unmasked text frame of `payload` as this server sends it: made once, it
// can be queued on any number of connections.
std::shared_ptr<const std::string> text_frame(std::string_view payload);

}  // namespace lumivane::web
