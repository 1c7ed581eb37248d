/*
 * Feeds one client's chunk channel and turns a refused or overdue send into a dropped client. A
 * send first tries the channel without waiting and suspends only when it is full. Failing,
 * dropping and sending the last bytes all set `gone_` and close the channel, so later sends do
 * nothing.
 */
#include "gateway/client_sink.hpp"

#include <optional>
#include <utility>

#include "runtime/time_limit.hpp"

namespace lumivane::gateway::stream_task {

namespace asio = boost::asio;

ClientSink::ClientSink(openai_contract::ChunkSender tx, runtime::Clock::duration stall_limit, runtime::Clock& clock)
    : tx_(std::move(tx)), stall_limit_(stall_limit), clock_(&clock) {}

bool ClientSink::send_now(std::string& bytes) {
  if (gone_) return true;
  openai_contract::StreamItem item(std::move(bytes));
  const runtime::TrySend first = tx_.try_send(std::move(item));  // moved from only when sent
  if (first == runtime::TrySend::sent) return true;
  if (first == runtime::TrySend::full) {
    // The full channel left the item unmoved, so the string goes back to the caller, which can
    // queue the same bytes again.
    bytes = std::get<std::string>(std::move(item));
    return false;
  }
  drop(std::string(kClientStalled));
  return true;
}

asio::awaitable<void> ClientSink::send(std::string bytes) {
  if (send_now(bytes)) co_return;
  // The client reads slower than the upstream writes: wait for room, but not for ever.
  const std::optional<bool> sent =
      co_await runtime::within(*clock_, stall_limit_, tx_.send(openai_contract::StreamItem(std::move(bytes))));
  // An empty optional means the stall limit passed, false that the channel refused the bytes; both
  // drop the client.
  if (sent && *sent) co_return;
  drop(std::string(kClientStalled));
}

void ClientSink::send_last(std::string bytes) {
  if (!gone_) (void)tx_.send_last(openai_contract::StreamItem(std::move(bytes)));
  gone_ = true;
  tx_.close();
}

void ClientSink::fail(std::string message) { drop(std::move(message)); }

void ClientSink::drop(std::string message) {
  if (!gone_) (void)tx_.send_last(openai_contract::StreamItem(openai_contract::StreamError{std::move(message)}));
  gone_ = true;
  tx_.close();
}

}  // namespace lumivane::gateway::stream_task
