#pragma once
// The accept loop of the local server.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "web/router.hpp"
#include "web/tls.hpp"

namespace lumivane::web {

// The time and descriptor bounds of a serve task.
struct ServeLimits {
  // A connection must send a whole request head within this (it is also how long an idle
  // keep-alive connection stays open).
  std::chrono::milliseconds head_timeout{std::chrono::seconds(60)};
  // A body read or a response write that makes no progress for this long ends the connection
  // (WebSocket writes too; WebSocket reads wait as long as the client likes).
  std::chrono::milliseconds progress_timeout{std::chrono::seconds(60)};
  // A request body must arrive at least this fast: `min_body_bytes` within every
  // `min_body_window` of its reading (1 KiB/s over any minute). A slower one ends the connection
  // (over HTTP/2, its stream), however steadily its bytes trickle in.
  std::size_t min_body_bytes = 60 * 1024;
  std::chrono::milliseconds min_body_window{std::chrono::seconds(60)};
  // When accepting leaves fewer free descriptors than this, the longest-idle keep-alive
  // connections are closed first, so new requests keep being answered. Uses that idle
  // connections cannot make room for must leave this many free: a WebSocket upgrade that would
  // not is answered 503, an HTTP/2 stream beyond its connection's first is refused
  // (REFUSED_STREAM, the client may retry it).
  std::size_t descriptor_reserve = 64;
  // The process's descriptor limit; the soft RLIMIT_NOFILE when unset.
  std::optional<std::size_t> descriptor_limit;
};

// Raises the soft limit of open descriptors to the hard one (done once at start-up).
void raise_descriptor_limit();

// Serves `handler` on `listener_fd`, a TCP socket (IPv4 or IPv6) that is bound and listening (taken
// over; closed when serving ends). Every connection runs as a task of its own: HTTP/1.1 with
// keep-alive, the peer address in every request, bodies read on demand, streamed response
// bodies, WebSocket upgrades; or HTTP/2, each stream one request to `handler` with the same
// request and response types (at most 100 streams at once; no WebSocket). Runs until the task
// is aborted, which also ends every open connection at once; returns the error text when
// accepting fails for good.
// Without `tls` a connection that opens with the HTTP/2 preface is HTTP/2 (prior knowledge),
// any other HTTP/1.1. With `tls`, every connection is TLS: its handshake must end within the
// head timeout, and the protocol ALPN chose ("h2", see make_tls_config) decides.
// The head timeout is also how long an HTTP/2 connection may stay without an open stream.
boost::asio::awaitable<std::string> serve(int listener_fd, Handler handler, ServeLimits limits = {},
                                          std::shared_ptr<const TlsConfig> tls = nullptr);

}  // namespace lumivane::web
