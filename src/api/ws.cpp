#include "api/ws.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "api/auth.hpp"
#include "json/reader.hpp"
#include "state/status_service.hpp"

namespace lumivane::api::ws {

namespace asio = boost::asio;

namespace {

// Counts one connection in `viewers.ws_clients` for as long as it is served, also when the
// serving task is aborted.
class ClientCount {
 public:
  explicit ClientCount(state::SharedState state) : state_(std::move(state)) { ++state_->viewers.ws_clients; }
  ~ClientCount() { --state_->viewers.ws_clients; }
  ClientCount(const ClientCount&) = delete;
  ClientCount& operator=(const ClientCount&) = delete;

 private:
  state::SharedState state_;
};

// {"type":"visibility","hidden":true} hides the dashboard; the same with `hidden` false,
// missing or not a boolean shows it. Everything else (no JSON, no object, another type,
// another spelling) changes nothing.
// The text is read with the JSON layer's nesting limit, so a deep text ("[[[[…") fails at
// once instead of tying up the runtime thread.
void apply_client_text(state::AppState& state, const std::string& text) {
  nlohmann::json value;
  try {
    value = json::read_text<nlohmann::json>(text);
  } catch (const json::ReadError&) {
    return;
  }
  if (!value.is_object()) return;
  const auto type = value.find("type");
  if (type == value.end() || !type->is_string() || type->get_ref<const std::string&>() != "visibility") return;
  const auto hidden = value.find("hidden");
  const bool is_hidden = hidden != value.end() && hidden->is_boolean() && hidden->get<bool>();
  state.viewers.dashboard_visible = !is_hidden;
}

// The merged status of this moment as written JSON; nothing when it cannot be written.
std::shared_ptr<const std::string> first_message(state::StatusService& status) {
  try {
    return status.view_text();
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

asio::awaitable<web::Response> ws_handler(state::SharedState state, web::Request req) {
  if (std::optional<web::Response> refused = web::websocket_rejection(req)) co_return std::move(*refused);
  if (!auth::allows(req, *state)) co_return web::Response::empty(401);
  web::WebSocketHandler serve = [state](web::WebSocket socket) { return handle_socket(std::move(socket), state); };
  co_return web::websocket_upgrade(std::move(serve));
}

asio::awaitable<void> handle_socket(web::WebSocket socket, state::SharedState state) {
  ClientCount counted(state);
  state->viewers.dashboard_visible = true;

  // Attached in the same turn as the first message is taken: whatever is sent from here on
  // comes after it, nothing is missed. Each text is framed once for all the clients and
  // written the moment it is sent; a client that cannot keep up is dropped by its own queue's
  // bound, which ends the read below.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  state::LiveWriter writer = [socket](const state::LiveText& live) mutable {
    if (!live.wire) live.wire = web::text_frame(*live.text);
    socket.queue_frame(live.wire);
  };
  state::LiveAttachment attached = state->status.attach_live(executor, std::move(writer));
  // Queued after attaching (a text from another thread is counted from the attachment on and
  // reaches this connection in a later turn, behind the first message).
  if (std::shared_ptr<const std::string> first = first_message(state->status)) {
    // A failed queue needs no handling here: the connection is dropped, and the read below ends.
    socket.queue_frame(web::text_frame(*first));
  }

  // Reads the client's messages until its stream ends; only visibility reports have an effect.
  for (;;) {
    std::optional<web::WsMessage> message = co_await socket.receive();
    if (!message) break;
    if (!message->binary) apply_client_text(*state, message->data);
  }
  attached.reset();
  // Drop the connection (no close frame of our own).
  socket.abort();
}

}  // namespace lumivane::api::ws
