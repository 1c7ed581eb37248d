#pragma once
// The request and response types that every handler and middleware of the local server sees.
// The transport (Beast, in a few .cpp files) turns wire messages into these and back.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "http/headers.hpp"
#include "web/socket_addr.hpp"

namespace lumivane::web {

using Headers = lumivane::http::Headers;
using Params = std::vector<std::pair<std::string, std::string>>;

// The answer a request gets instead of reaching its handler when its body or query cannot be
// read (the status and a plain text).
struct Rejection {
  int status = 0;
  std::string text;
};

// Request bodies read whole are limited to this many bytes; a longer one is refused with 413
// and this text.
inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;
inline constexpr std::string_view kBodyLimitText = "Failed to buffer the request body: length limit exceeded";

// The outcome of reading a request body.
struct BodyRead {
  std::string data;
  // Set when the body could not be read: 413 over the limit, 400 for a broken connection.
  std::optional<Rejection> rejection;
};

// Where a request's body comes from. The server reads it from the connection only when a
// handler asks for it, so a request refused before its handler runs never has its body read.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The whole body, at most `limit` bytes. The first call reads; later calls give the same
  // outcome again.
  virtual boost::asio::awaitable<BodyRead> read(std::size_t limit) = 0;
};

// A body that is already in memory (tests, internal requests).
std::shared_ptr<BodySource> fixed_body(std::string data);

struct Request {
  std::string method;  // "GET", as sent (methods are case-sensitive)
  std::string target;  // as sent: path and query
  std::string path;    // the path part, still percent-encoded
  std::string query;   // after "?", still encoded; empty when none
  Headers headers;
  SocketAddr peer;                   // the connection's remote end
  Params params;                     // path parameters of the matched route, percent-decoded
  std::shared_ptr<BodySource> body;  // never null for requests that come from the server

  // The first header of that name.
  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
  std::optional<std::string_view> param(std::string_view name) const;

  // A request as a handler test needs it: GET-like, no body, peer 127.0.0.1:50000.
  static Request make(std::string method, std::string target, Headers headers = {}, std::string body = {});
};

// Produces a streamed body: each call gives the next piece of the body, nullopt at its end.
// Empty pieces are skipped. Called from the connection's coroutine, one call at a time; when
// the client goes away the producer is dropped without being called again. Write it as a
// non-coroutine lambda that calls a named coroutine with its values as parameters:
//   auto p = [ch]() { return next_piece(ch); };
using BodyProducer = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

class WebSocket;
// Takes over a connection once the WebSocket handshake is done; the socket closes when it
// returns.
using WebSocketHandler = std::function<boost::asio::awaitable<void>(WebSocket)>;

struct Response {
  int status = 200;
  Headers headers;
  // The body, when `stream` is not set. Content-Length is added by the server.
  std::string body;
  // A body shared with others (a cached text sent to many clients): used instead of `body`
  // when set, without copying it.
  std::shared_ptr<const std::string> shared_body;
  // A streamed body: sent with chunked transfer coding, or with Content-Length when
  // `stream_length` is known.
  BodyProducer stream;

  // What only some answers carry: a streamed body's length, loop and probes, and a WebSocket
  // handler. They live apart, made on first use, so the answer every layer and coroutine hands
  // on stays small.
  struct Extras {
    std::optional<std::uint64_t> stream_length;
    // The loop a streamed body is produced on, when it is not the connection's own (a gateway
    // relay on a relay loop). An HTTP/1.1 connection over plain TCP then hands its socket to
    // that loop, which writes the whole answer there, and takes the socket back for the next
    // request; other connections (TLS, HTTP/2) call the producer from their own loop, so it must
    // work from any thread.
    std::optional<boost::asio::any_io_executor> stream_executor;
    // For a streamed body: true when the producer's next piece is at hand. When it says so just
    // before the head goes out, the first piece goes out in the head's write (one write, one
    // segment, instead of two). Unset: the head goes out alone first.
    std::function<bool()> stream_ready;
    // For a streamed body: true once the producer has given its last piece, so that its next
    // call would end the body (without waiting and without failing). Asked after each piece:
    // when it says so, the body's end goes out in that piece's write. Unset: the end is written
    // when the producer gives it.
    std::function<bool()> stream_done;
    // Set by websocket_upgrade(): the server completes the handshake (status 101, with
    // `headers` added to its answer) and hands the connection to this handler.
    WebSocketHandler websocket;
  };
  // The extras, made when first asked for.
  Extras& extras() {
    if (!extras_) extras_ = std::make_unique<Extras>();
    return *extras_;
  }
  // The extras when the answer has any; null otherwise.
  const Extras* extras_if() const noexcept { return extras_.get(); }
  Extras* extras_if() noexcept { return extras_.get(); }

  // Shorthands that read the extras.
  const std::optional<std::uint64_t>& stream_length() const noexcept {
    static const std::optional<std::uint64_t> none;
    return extras_ ? extras_->stream_length : none;
  }
  bool is_websocket() const noexcept { return extras_ && extras_->websocket; }

  Response() = default;
  Response(Response&&) noexcept = default;
  Response& operator=(Response&&) noexcept = default;
  Response(const Response& other)
      : status(other.status),
        headers(other.headers),
        body(other.body),
        shared_body(other.shared_body),
        stream(other.stream),
        extras_(other.extras_ ? std::make_unique<Extras>(*other.extras_) : nullptr) {}
  Response& operator=(const Response& other) {
    if (this != &other) *this = Response(other);
    return *this;
  }
  ~Response() = default;

  // No body (Content-Length: 0).
  static Response empty(int status);
  // Content-Type text/plain; charset=utf-8.
  static Response text(int status, std::string text);
  // Content-Type application/json; `json_text` must be a JSON text.
  static Response json(int status, std::string json_text);
  static Response json(int status, std::shared_ptr<const std::string> json_text);
  static Response streaming(int status, std::string content_type, BodyProducer producer);
  // A rejection of the request (body, query) as plain text.
  static Response rejection(const Rejection& r) { return text(r.status, r.text); }

  // The body that goes out when there is no stream: the shared one when set, else `body`.
  std::string_view body_view() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }

 private:
  std::unique_ptr<Extras> extras_;
};

// Percent-decodes `s` ("%2e" -> "."); a "%" not followed by two hex digits stays as it is.
// With `plus_as_space`, "+" becomes a blank (form encoding of queries).
std::string percent_decode(std::string_view s, bool plus_as_space = false);

// The name=value pairs of a query in order, both decoded with form rules.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

}  // namespace lumivane::web
