#pragma once
// The HTTP client that every outgoing request of the backend goes through.
//
// It is libcurl's multi interface driven by the runtime's Asio event loop: curl's sockets
// are watched by the loop's reactor and curl's timer is one Asio timer, so no thread is ever
// blocked on a request, hundreds of requests can be in flight from one runtime thread, and
// a response body can be streamed chunk by chunk with backpressure (a transfer whose reader
// falls behind is paused in curl and the peer's sends back up in TCP, instead of the body
// piling up in memory).
//
// Connections: every client shares one connection pool per event loop (a curl multi handle
// of that io_context, made by its first request and closed with it). A connection opened for
// one client serves the next request to the same host, port and scheme from any client; the
// pool keeps at most 256 idle connections (plain HTTP to a numeric address has a pool of its
// own with the same bound, see below). A kept connection may have been closed by the peer
// meanwhile: a request whose kept connection ends before any byte of the answer arrived is
// sent once more on a new connection (curl's rule, whatever the method). A client itself is
// only its options, so building or copying one is cheap and cannot fail (short of memory),
// and no option of one client reaches the requests of another.
//
// Plain HTTP/1.1 to a numeric address (GET, HEAD or POST to http://127.0.0.1:11434/..., no
// proxy in the environment) goes straight on the loop's own sockets instead of through curl:
// what the model servers on this machine or network are asked, at a fraction of curl's
// per-request cost. What is described here holds for both ways alike (direct.hpp says how).
//
// Threading: a request runs on the event loop of the coroutine that awaits it and must be
// awaited, and its stream read and dropped, on that loop's one runtime thread. A client
// binds to no loop: building, copying or using it is fine from any loop's thread. A stream
// may not outlive its io_context; when the io_context shuts down first, its transfers are
// torn down with it and later calls report an error.
//
// Cancellation: every awaiting call honours Asio per-operation cancellation. Aborting the
// task that awaits (emitting a cancellation on its slot) removes the transfer from curl at
// once, which closes its connection, and the await ends with `operation_aborted`.
//
// Behaviour left at curl's defaults: proxies come from the environment (`http_proxy`
// lower-case only, `HTTPS_PROXY`/`https_proxy`, `NO_PROXY`/`no_proxy`), TLS uses the system's
// CA store, HTTP/2 is used over TLS when the server offers it. Redirects are followed up to
// 10 times; a redirect to another host, port or scheme drops `Authorization` and `Cookie`
// (curl's rule for headers that the caller sets). A client made with Redirects::same_origin
// follows none to another origin. Only http and https URLs are accepted, also as redirect
// targets.
//
// Bounds: what send() keeps of a body and what read_all() gathers is bounded
// (Request::answer_limit, 32 MiB unless set); a stream read with next() is not, its reader
// counts.
//
// Nothing here logs: request headers carry tokens.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "http/headers.hpp"
#include "http/status.hpp"
#include "support/result.hpp"

namespace lumivane::http {

// Initialises libcurl once for the process. Safe to call from any thread and any number of
// times; the first request calls it itself, and calling it early in main() keeps curl's
// one-time setup out of the first request.
void global_init();

enum class ErrorKind {
  connect,  // the connection could not be made: refused, host not resolved, TLS handshake
  timeout,    // a time limit ran out (the connect, total or silence limit)
  too_large,  // the body went past the request's answer_limit ("answer too large")
  other,      // anything else: invalid URL or header, reset or truncated answer, cancelled
};

// A failed exchange. `text` describes it for people and is passed on as an error text:
// "error sending request for url (http://127.0.0.1:9/api/tags): could not connect:
// Connection refused". Failures after the response headers arrived start with "error
// reading response body for url (...)". The URL is shown without any user:password part.
struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string text{};

  bool is_connect() const noexcept { return kind == ErrorKind::connect; }
  bool is_timeout() const noexcept { return kind == ErrorKind::timeout; }
  bool is_too_large() const noexcept { return kind == ErrorKind::too_large; }
};

// Either a value or an `Error`: support::fail(Error{...}) makes a failed one.
template <class T>
using Result = support::Result<T, Error>;

// Which redirects a client follows.
enum class Redirects {
  follow,       // any (curl's rules, see the top of this file)
  same_origin,  // only to the request's own scheme, host and port; a redirect anywhere else is
                // not followed: that 3xx answer is the answer (its body not read)
};

struct ClientOptions {
  // Limit for establishing a connection, TLS handshake included. Unset: curl's default
  // (300 s), i.e. in practice none.
  std::optional<std::chrono::milliseconds> connect_timeout{};
  // Limit for the whole exchange, from sending the request until the body has been read
  // completely (a streamed body included). Unset: none.
  std::optional<std::chrono::milliseconds> total_timeout{};
  // Added to every request; a request's own header of the same name replaces them.
  Headers default_headers{};
  // Limit on silence: the exchange fails (a timeout, "no data received for N ms") when no byte
  // of the answer arrived for this long, from the start until the answer's head and between
  // any two pieces of its body, however long the whole takes. A stream whose reader is behind
  // (its transfer paused to hold the buffer's bound) is waiting for the reader, not for the
  // peer: that time is not silence. Unset: none.
  std::optional<std::chrono::milliseconds> idle_timeout{};
  Redirects redirects = Redirects::follow;
};

// What send() keeps of a body and read_all() gathers, unless a request says otherwise.
inline constexpr std::size_t kDefaultAnswerLimit = 32 * 1024 * 1024;

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  // Sent as is when not empty (and always for POST, PUT and PATCH). Without a
  // Content-Type header the body goes out without one.
  std::string body{};
  // Replaces the client's total limit for this request.
  std::optional<std::chrono::milliseconds> timeout{};
  // The most body bytes send() keeps and StreamResponse::read_all() gathers. Past it the
  // exchange fails with ErrorKind::too_large ("answer too large"), the transfer is stopped
  // and nothing of the body is kept.
  std::size_t answer_limit = kDefaultAnswerLimit;
};

struct Response {
  int status = 0;
  Headers headers{};
  std::string body{};
  // Where the answer came from after any redirects, as curl reports it (absolute, normalised
  // by curl: "http://127.0.0.1:11434/api/tags"); the request's URL when there was none.
  // Unlike error texts it keeps a user:password part of the URL.
  std::string final_url{};

  bool is_success() const noexcept { return status >= 200 && status <= 299; }
};

namespace detail {
class Transfer;
struct Exchange;
namespace direct {
class Exchange;
}  // namespace direct
}  // namespace detail

// A response whose body is still arriving. Status and headers are known; the body is read
// with next(). Dropping it (or cancel()) stops the transfer and closes its connection.
// Move-only.
class StreamResponse {
 public:
  StreamResponse(StreamResponse&&) noexcept;
  StreamResponse& operator=(StreamResponse&&) noexcept;
  StreamResponse(const StreamResponse&) = delete;
  StreamResponse& operator=(const StreamResponse&) = delete;
  ~StreamResponse();

  int status() const noexcept;
  const Headers& headers() const noexcept;
  // Where the answer came from after any redirects (as Response::final_url).
  const std::string& final_url() const noexcept;
  bool is_success() const noexcept { return status() >= 200 && status() <= 299; }

  // The body bytes that arrived since the last call, as soon as there are any; nullopt
  // once the body has ended; an Error when the transfer failed (time limit, reset, ...).
  // While nobody reads, at most about 256 KiB are held before the transfer is paused.
  boost::asio::awaitable<Result<std::optional<std::string>>> next();
  // The rest of the body, whole; past the request's answer_limit an ErrorKind::too_large
  // error, the transfer stopped and nothing kept.
  boost::asio::awaitable<Result<std::string>> read_all();
  // Stops the transfer now; a later next() reports the cancellation as an Error.
  void cancel() noexcept;

 private:
  friend struct detail::Exchange;
  explicit StreamResponse(std::shared_ptr<detail::Transfer> t) noexcept;
  explicit StreamResponse(std::shared_ptr<detail::direct::Exchange> d) noexcept;
  // One of the two: a transfer of libcurl's, or an exchange of the direct way.
  std::shared_ptr<detail::Transfer> t_;
  std::shared_ptr<detail::direct::Exchange> d_;
};

// A cheap, copyable value: the options that every request through it uses, over the shared
// connection pool of the event loop that runs the request. Copies share the options.
class Client {
 public:
  Client() noexcept;
  explicit Client(ClientOptions options);
  // Copying shares the options; there is no move of its own, so a moved-from client stays
  // usable.
  Client(const Client&) noexcept = default;
  Client& operator=(const Client&) noexcept = default;

  const ClientOptions& options() const noexcept { return *options_; }

  // Sends `request` and reads the whole answer. Any status is a Response; an Error means
  // that no complete answer arrived.
  boost::asio::awaitable<Result<Response>> send(Request request) const;
  // Sends `request` and completes as soon as the response headers arrived.
  boost::asio::awaitable<Result<StreamResponse>> stream(Request request) const;

 private:
  std::shared_ptr<const ClientOptions> options_;
};

}  // namespace lumivane::http
