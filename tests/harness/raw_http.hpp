#pragma once
// A bare HTTP/1.1 (and WebSocket) client on blocking sockets for tests that must control the
// exact bytes on the wire: request targets that other clients normalise ("/../x"), chosen
// Host headers, several requests on one connection, a chosen source address, bodies sent
// without waiting for "100 Continue".
//
//   RawConnection c("127.0.0.1", port);
//   c.send(raw_request("GET", "/../x", {{"Host", "localhost"}}));
//   RawResponse r = c.read_response().value();
//
// Every wait is bounded (default 10 s); a timeout or a closed connection gives nullopt.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumivane::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RawResponse {
  int status = 0;
  HeaderList headers;
  std::string body;  // decoded when it was chunked
  bool chunked = false;

  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> headers_named(std::string_view name) const;
};

// The bytes of a request. Content-Length is added when `body` is not empty and the headers
// do not set it; nothing else is added (no Host unless given).
std::string raw_request(std::string_view method, std::string_view target, const HeaderList& headers = {},
                        std::string_view body = {});

class RawConnection {
 public:
  // Connects to `host`:`port`; with `source_ip`, binds the local end to that address first.
  RawConnection(const std::string& host, std::uint16_t port, const std::string& source_ip = {});
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // False when the bytes could not all be sent (the peer closed or reset).
  bool send(std::string_view bytes);
  // One response; for a HEAD request pass `head` (no body is read).
  std::optional<RawResponse> read_response(bool head = false,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next line (without its CRLF).
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return take_line(std::chrono::steady_clock::now() + timeout);
  }
  // Exactly `n` bytes (of whatever comes next), or nullopt.
  std::optional<std::string> read_bytes(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return take_bytes(n, std::chrono::steady_clock::now() + timeout);
  }
  // True when the peer closes the connection (or resets it) within `timeout`.
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The local end's port.
  std::uint16_t local_port() const;
  // Caps the kernel's receive buffer of this connection (a peer that writes more than fits
  // then has to wait until this side reads).
  bool limit_receive_buffer(int bytes);
  // True once bytes that were not read yet are available (buffered or on the socket), within
  // `timeout`; nothing is consumed.
  bool wait_readable(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // WebSocket framing on this connection (after a 101): masked client frames out, server
  // frames in. Opcodes: 1 text, 2 binary, 8 close, 9 ping, 10 pong.
  bool send_frame(int opcode, std::string_view payload);
  struct Frame {
    int opcode = 0;
    std::string payload;
    bool fin = true;  // the last frame of its message
  };
  std::optional<Frame> read_frame(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> take_line(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> take_bytes(std::size_t n, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buf_;
};

// A WebSocket opening request for `target` with a fixed key; `expected_websocket_accept()`
// is the Sec-WebSocket-Accept value a server must answer it with.
std::string websocket_request(std::string_view target, const HeaderList& extra = {});
std::string expected_websocket_accept();

// The IPv4 address of a network interface of this machine that is up and not loopback, if
// there is one.
std::optional<std::string> non_loopback_ipv4();

// A TCP port of 127.0.0.1 that was free a moment ago, below the range of the local ports of
// outgoing connections.
std::uint16_t free_port();

}  // namespace lumivane::testing
