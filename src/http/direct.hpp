#pragma once
// Plain HTTP/1.1 to a numeric address, straight on the loop's own sockets: the way most of the
// client's requests go (the model servers it talks to listen on loopback or the local network,
// on plain HTTP). Only the client's own .cpp files include this.
//
// Why a way of its own beside libcurl: on the way to a streamed answer's first byte libcurl's
// per-request work (its connection lookup, URL and header handling, the pooled connection's
// liveness polls, its socket unregistered and registered again with the loop each request) was
// more than all of the gateway's own, measured on one-token answers. Here a kept connection stays
// registered with the loop while it waits in the pool, the request goes out with one write from
// the awaiting task, and the answer is read by the task that waits for it (no buffering between
// them: while nobody reads, the peer's sends back up in TCP).
//
// A request goes this way when it is GET, HEAD or POST to an http URL whose host is an IPv4 or
// IPv6 literal, with no user:password part and no header of its own that shapes the message
// (Host, Content-Length, Transfer-Encoding, Expect, Connection), and no proxy is set in the
// environment (`http_proxy`, `all_proxy`, `ALL_PROXY`). Everything else goes through libcurl.
// What the two ways do is the same (see client.hpp): the request's bytes are libcurl's (Host,
// Accept: */*, the caller's headers, Content-Length on a body; no Expect), the time limits, the
// texts of the errors, the retry on a kept connection that dies unanswered, the 256 idle
// connections kept. A redirect that is to be followed hands the request over to libcurl at the
// redirect (the method and body changed as libcurl changes them: POST becomes GET on 301, 302 and
// 303; Authorization and Cookie dropped when it leads to another origin), which follows the rest.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/client.hpp"

namespace lumivane::http::detail::direct {

// Where a request goes on the direct way.
struct Target {
  boost::asio::ip::tcp::endpoint endpoint;
  std::string authority;  // the Host header: "127.0.0.1:11434", "[::1]:8080"; no port when 80
  std::string target;     // the request target: path (at least "/") and query
};

// The target of `req` (its headers merged with the client's) when it can go the direct way.
std::optional<Target> eligible(const Request& req, const Headers& headers);

// A request to send on the direct way, checked already.
struct Outgoing {
  std::string method;
  std::string url;  // as given, for error texts and the final URL
  Target target;
  Headers headers;  // merged with the client's defaults
  std::string body;
  std::size_t answer_limit = kDefaultAnswerLimit;
  std::optional<std::chrono::milliseconds> connect_limit;
  std::optional<std::chrono::milliseconds> total_limit;
  std::optional<std::chrono::milliseconds> idle_limit;
  Redirects redirects = Redirects::follow;
};

class Exchange;

// An answer whose head arrived: its body is read from the exchange.
struct Answer {
  std::shared_ptr<Exchange> exchange;
};
// A redirect to follow: the request to send next (libcurl follows from there, with one
// redirect fewer left).
struct Follow {
  Request next;
};

// Sends the request and reads the answer's head.
boost::asio::awaitable<std::variant<Answer, Follow, Error>> open(Outgoing out);

// The answer of an exchange (valid once open() gave it).
int status(const Exchange& x) noexcept;
const Headers& headers(const Exchange& x) noexcept;
const std::string& final_url(Exchange& x);

// The next body bytes (see StreamResponse::next), the rest of the body whole (read_all), and
// stopping the exchange (its connection closed).
boost::asio::awaitable<Result<std::optional<std::string>>> next(std::shared_ptr<Exchange> x);
boost::asio::awaitable<Result<std::string>> read_all(std::shared_ptr<Exchange> x);
void cancel(Exchange& x) noexcept;

}  // namespace lumivane::http::detail::direct
