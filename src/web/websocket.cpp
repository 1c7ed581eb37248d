// WebSocket connections over the transport's stream.
#include "web/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/task.hpp"
#include "support/text.hpp"
#include "web/transport.hpp"

namespace lumivane::web {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using transport::AnyStream;
using transport::error_code;
namespace asio = boost::asio;

namespace {
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// A longer incoming message (or frame) closes the connection with 1009.
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;

using runtime::rethrow_if_cancelled;
}  // namespace

struct WebSocket::Impl {
  Impl(AnyStream s, SocketAddr p) : ws(std::move(s)), peer(p) {}
  websocket::stream<AnyStream> ws;
  SocketAddr peer;
  beast::flat_buffer read_buffer;
};

boost::asio::awaitable<std::optional<WsMessage>> WebSocket::receive() {
  std::shared_ptr<Impl> impl = impl_;
  auto [ec, n] = co_await impl->ws.async_read(impl->read_buffer, tuple_awaitable);
  if (ec) {
    co_await rethrow_if_cancelled(ec);
    co_return std::nullopt;
  }
  WsMessage m;
  m.binary = !impl->ws.got_text();
  m.data = beast::buffers_to_string(impl->read_buffer.data());
  impl->read_buffer.consume(impl->read_buffer.size());
  co_return m;
}

namespace {
boost::asio::awaitable<bool> send_message(std::shared_ptr<WebSocket::Impl> impl, std::string data, bool text);
boost::asio::awaitable<bool> send_shared(std::shared_ptr<WebSocket::Impl> impl,
                                         std::shared_ptr<const std::string> data);
}  // namespace

boost::asio::awaitable<bool> WebSocket::send_text(std::string text) {
  return send_message(impl_, std::move(text), true);
}

boost::asio::awaitable<bool> WebSocket::send_binary(std::string data) {
  return send_message(impl_, std::move(data), false);
}

boost::asio::awaitable<bool> WebSocket::send_text(std::shared_ptr<const std::string> text) {
  return send_shared(impl_, std::move(text));
}

namespace {
boost::asio::awaitable<bool> send_message(std::shared_ptr<WebSocket::Impl> impl, std::string data, bool text) {
  impl->ws.text(text);
  auto [ec, n] = co_await impl->ws.async_write(asio::buffer(data), tuple_awaitable);
  if (ec) co_await rethrow_if_cancelled(ec);
  co_return !ec;
}

// `data` stays alive in this frame for the whole write.
boost::asio::awaitable<bool> send_shared(std::shared_ptr<WebSocket::Impl> impl,
                                         std::shared_ptr<const std::string> data) {
  impl->ws.text(true);
  auto [ec, n] = co_await impl->ws.async_write(asio::buffer(*data), tuple_awaitable);
  if (ec) co_await rethrow_if_cancelled(ec);
  co_return !ec;
}
}  // namespace

boost::asio::awaitable<void> WebSocket::close(std::uint16_t code) {
  std::shared_ptr<Impl> impl = impl_;
  if (!impl->ws.is_open()) co_return;
  auto [ec] = co_await impl->ws.async_close(websocket::close_reason(code), tuple_awaitable);
  if (ec) co_await rethrow_if_cancelled(ec);
}

void WebSocket::abort() { impl_->ws.next_layer().impl().close(); }

bool WebSocket::is_open() const { return impl_->ws.is_open(); }

const SocketAddr& WebSocket::peer() const { return impl_->peer; }

namespace {
bool header_has_token(const Request& req, std::string_view name, std::string_view token) {
  for (std::string_view value : req.headers.get_all(name)) {
    while (!value.empty()) {
      auto comma = value.find(',');
      std::string_view part = value.substr(0, comma);
      part = support::trim_ows(part);
      if (lumivane::http::iequals(part, token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}
}  // namespace

std::optional<Response> websocket_rejection(const Request& req) {
  if (req.method != "GET") return Response::text(405, "A WebSocket upgrade must be a GET request");
  if (!header_has_token(req, "connection", "upgrade"))
    return Response::text(400, "The Connection header does not include 'upgrade'");
  if (!header_has_token(req, "upgrade", "websocket"))
    return Response::text(400, "The Upgrade header does not include 'websocket'");
  if (req.header("sec-websocket-version").value_or("") != "13")
    return Response::text(400, "The Sec-WebSocket-Version header is not '13'");
  if (req.header("sec-websocket-key").value_or("").empty())
    return Response::text(400, "The Sec-WebSocket-Key header is missing");
  return std::nullopt;
}

bool is_websocket_upgrade(const Request& req) { return !websocket_rejection(req).has_value(); }

Response websocket_upgrade(WebSocketHandler handler) {
  Response r;
  r.status = 101;
  r.websocket = std::move(handler);
  return r;
}

namespace transport {

boost::asio::awaitable<void> run_websocket(AnyStream stream, BeastRequest request, Headers extra_headers,
                                           SocketAddr peer, WebSocketHandler handler) {
  auto impl = std::make_shared<WebSocket::Impl>(std::move(stream), peer);
  impl->ws.set_option(websocket::stream_base::decorator([extra_headers](websocket::response_type& r) {
    for (const auto& [name, value] : extra_headers) {
      if (lumivane::http::iequals(name, "content-length") || lumivane::http::iequals(name, "connection") ||
          lumivane::http::iequals(name, "upgrade") || lumivane::http::iequals(name, "transfer-encoding"))
        continue;
      bool safe = !name.empty();
      for (char c : value) safe = safe && c != '\r' && c != '\n' && c != '\0';
      if (safe) r.insert(name, value);
    }
  }));
  impl->ws.read_message_max(kMaxMessage);
  // Every message goes out as one frame (Beast would otherwise split long ones).
  impl->ws.auto_fragment(false);
  auto [ec] = co_await impl->ws.async_accept(request, tuple_awaitable);
  if (ec) {
    impl->ws.next_layer().impl().close();
    co_return;
  }
  bool failed = false;
  try {
    co_await handler(WebSocket(impl));
  } catch (const std::exception& e) {
    if (runtime::is_cancellation(e)) {
      impl->ws.next_layer().impl().close();
      throw;
    }
    failed = true;
  }
  if (!failed && impl->ws.is_open()) {
    auto [cec] = co_await impl->ws.async_close(websocket::close_code::normal, tuple_awaitable);
    (void)cec;
  }
  impl->ws.next_layer().impl().close();
}

}  // namespace transport

}  // namespace lumivane::web
