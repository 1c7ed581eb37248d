/*
 * Wraps the HTTP client's awaits so that each can be given up after a period of silence, and
 * builds a size-limited body reader on top. Without a limit the await runs plainly; with one,
 * runtime::within yields an empty optional when time runs out, which becomes Silence. read_bounded
 * passes Silence and read errors on and drops what it had gathered.
 */
#include "registry/pull/body.hpp"

#include <utility>

#include "runtime/time_limit.hpp"

namespace lumivane::registry::pull {

namespace asio = boost::asio;

asio::awaitable<NextPiece> next_piece(http::StreamResponse& response, std::optional<SilenceLimit> silence) {
  if (!silence) {
    http::Result<std::optional<std::string>> piece = co_await response.next();
    co_return NextPiece(std::move(piece));
  }
  // The limit starts afresh with each call, so it bounds the gap between pieces, not the whole
  // transfer.
  std::optional<http::Result<std::optional<std::string>>> piece =
      co_await runtime::within(*silence->clock, silence->limit, response.next());
  if (!piece) co_return NextPiece(Silence{});
  co_return NextPiece(std::move(*piece));
}

asio::awaitable<Sent> send_within(const http::Client& client, http::Request request,
                                  std::optional<SilenceLimit> silence) {
  if (!silence) {
    http::Result<http::StreamResponse> sent = co_await client.stream(std::move(request));
    co_return Sent(std::move(sent));
  }
  std::optional<http::Result<http::StreamResponse>> sent =
      co_await runtime::within(*silence->clock, silence->limit, client.stream(std::move(request)));
  if (!sent) co_return Sent(Silence{});
  co_return Sent(std::move(*sent));
}

asio::awaitable<BodyRead> read_bounded(http::StreamResponse& response, std::size_t max_bytes,
                                       std::optional<SilenceLimit> silence) {
  BoundedBody body;
  for (;;) {
    NextPiece next = co_await next_piece(response, silence);
    if (std::holds_alternative<Silence>(next)) co_return BodyRead(Silence{});
    http::Result<std::optional<std::string>>& piece = std::get<0>(next);
    if (!piece) co_return BodyRead(http::Result<BoundedBody>(support::fail(std::move(piece).error())));
    if (!*piece) co_return BodyRead(std::move(body));
    const std::string& bytes = **piece;
    // A body of exactly `max_bytes` is not over the limit. With a limit of 10, 8 bytes held and 5
    // arriving, 2 are kept and the transfer is cancelled. The held size never passes the limit, so
    // the subtraction cannot wrap.
    if (body.bytes.size() + bytes.size() > max_bytes) {
      body.bytes.append(bytes, 0, max_bytes - body.bytes.size());
      body.over_limit = true;
      response.cancel();
      co_return BodyRead(std::move(body));
    }
    body.bytes += bytes;
  }
}

std::string describe_span(std::chrono::milliseconds span) {
  const auto ms = span.count();
  // Zero divides evenly by everything, so it is excluded and reads "0 ms". 90000 is no whole
  // number of minutes and becomes "90 seconds".
  if (ms != 0 && ms % 60000 == 0) {
    const auto n = ms / 60000;
    return std::to_string(n) + (n == 1 ? " minute" : " minutes");
  }
  if (ms != 0 && ms % 1000 == 0) {
    const auto n = ms / 1000;
    return std::to_string(n) + (n == 1 ? " second" : " seconds");
  }
  return std::to_string(ms) + " ms";
}

}  // namespace lumivane::registry::pull
