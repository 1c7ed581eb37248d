#include "api/ws.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "api/auth.hpp"
#include "json/reader.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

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

// Tells the connection that one of its two tasks has ended, however it ended.
class EndNotice {
 public:
  explicit EndNotice(runtime::ChannelSender<int> tx) : tx_(std::move(tx)) {}
  ~EndNotice() { tx_.try_send(0); }
  EndNotice(const EndNotice&) = delete;
  EndNotice& operator=(const EndNotice&) = delete;

 private:
  runtime::ChannelSender<int> tx_;
};

// The two tasks of a connection; whichever is still running when the connection ends is
// aborted.
struct ConnectionTasks {
  runtime::TaskHandle send;
  runtime::TaskHandle receive;
  ~ConnectionTasks() {
    send.abort();
    receive.abort();
  }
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

// Forwards every text of the subscription as it is. Ends when a send fails, when the
// subscription lagged (the client is too far behind to catch up) or closed.
asio::awaitable<void> ws_send_task(web::WebSocket socket, runtime::BroadcastReceiver rx,
                                   runtime::ChannelSender<int> done) {
  EndNotice notice(std::move(done));
  for (;;) {
    runtime::BroadcastResult next = co_await rx.recv();
    if (!next.is_message()) co_return;
    const bool sent = co_await socket.send_text(std::move(next.text));
    if (!sent) co_return;
  }
}

// Reads the client's messages until its stream ends; only visibility reports have an effect.
asio::awaitable<void> ws_receive_task(web::WebSocket socket, state::SharedState state,
                                      runtime::ChannelSender<int> done) {
  EndNotice notice(std::move(done));
  for (;;) {
    std::optional<web::WsMessage> message = co_await socket.receive();
    if (!message) co_return;
    if (!message->binary) apply_client_text(*state, message->data);
  }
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

  // Subscribed before the first message is taken: whatever is published from here on comes
  // after it, nothing is missed.
  runtime::BroadcastReceiver rx = state->status.subscribe();

  if (std::shared_ptr<const std::string> first = first_message(state->status)) {
    // A failed send needs no handling here: the send task fails at its first send.
    co_await socket.send_text(std::move(first));
  }

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto ended = runtime::make_channel<int>(2);
  {
    ConnectionTasks tasks;
    tasks.send = runtime::spawn(executor, ws_send_task(socket, std::move(rx), ended.first));
    tasks.receive = runtime::spawn(executor, ws_receive_task(socket, state, std::move(ended.first)));
    co_await ended.second.recv();
    // Drop the connection (no close frame of our own): the other task's pending read or write
    // ends at once, and its abort does the rest.
    socket.abort();
    tasks.send.abort();
    tasks.receive.abort();
    co_await tasks.send.join();
    co_await tasks.receive.join();
  }
}

}  // namespace lumivane::api::ws
