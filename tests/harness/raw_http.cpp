/*
 * Blocking HTTP/1.1 and WebSocket client on plain sockets, which lets tests send exact bytes and
 * inspect what comes back. Incoming bytes take one path: fill() appends them to buf_, and
 * take_line() and take_bytes() cut them off its front for read_response() and read_frame(). Bytes
 * received beyond one message stay in buf_ for the next read, so responses and frames must be read
 * in the order they arrive. Each read turns its timeout into one deadline shared by all its steps.
 * Free functions build requests, compute the expected handshake answer and find addresses and
 * ports.
 */
#include "harness/raw_http.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>

namespace lumivane::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Folds ASCII letters only, by hand, so the result does not depend on the locale.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Shared by websocket_request(), which sends it, and expected_websocket_accept(), which hashes it.
// A test that overrides this header gets a different accept value from the server.
constexpr std::string_view kWsKey = "dGhlIHNhbXBsZSBub25jZQ==";

}  // namespace

std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return std::nullopt;
}

// Keeps the received order and repeated names, where header() stops at the first match.
std::vector<std::string> RawResponse::headers_named(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) out.push_back(v);
  return out;
}

// Target, names and values are written verbatim, without checks or escaping, so malformed requests
// can be built too.
std::string raw_request(std::string_view method, std::string_view target, const HeaderList& headers,
                        std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    out.append(k).append(": ").append(v).append("\r\n");
    has_length = has_length || iequal(k, "content-length") || iequal(k, "transfer-encoding");
  }
  // Added only when the caller set neither framing header: body "abc" gets Content-Length: 3,
  // while a caller's own length is sent even if it differs from the body.
  if (!body.empty() && !has_length) out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

// fd_ is assigned only after connect() has succeeded; the failure paths close the local descriptor
// and return without throwing. The other methods detect the missing connection by a negative fd_.
RawConnection::RawConnection(const std::string& host, std::uint16_t port, const std::string& source_ip) {
  // An IPv6 literal ("::1") connects over IPv6; a source address is IPv4 only.
  const bool v6 = host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (!source_ip.empty()) {
    // The port stays 0, so bind() fixes the source address and leaves the choice of local port to
    // the kernel.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (v6 || ::inet_pton(AF_INET, source_ip.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return;
    }
  }
  int connected = -1;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr) == 1)
      connected = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1)
      connected = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (connected != 0) {
    ::close(fd);
    return;
  }
  // Turns off Nagle's algorithm, so a small write is not held back until earlier data is
  // acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint16_t RawConnection::local_port() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

bool RawConnection::limit_receive_buffer(int bytes) {
  return fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

// Bytes already in buf_ count as readable, since poll() knows nothing of them. A close by the peer
// also gives true, because poll() reports it as an event.
bool RawConnection::wait_readable(std::chrono::milliseconds timeout) {
  if (!buf_.empty()) return true;
  if (fd_ < 0) return false;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Recomputed on each pass, so a signal that interrupts poll() does not extend the wait. The
    // cast truncates, so less than a full millisecond left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

bool RawConnection::send(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    // send() may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Does one successful recv() at most. Timeout, close and error all return false, so callers cannot
// tell them apart.
bool RawConnection::fill(Clock::time_point deadline) {
  if (fd_ < 0) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
}

// Returns the line without its CRLF. On failure the partial line stays in buf_.
std::optional<std::string> RawConnection::take_line(Clock::time_point deadline) {
  for (;;) {
    auto pos = buf_.find("\r\n");
    if (pos != std::string::npos) {
      std::string line = buf_.substr(0, pos);
      buf_.erase(0, pos + 2);
      return line;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

// All or nothing: until n bytes are there, nothing is removed from buf_.
std::optional<std::string> RawConnection::take_bytes(std::size_t n, Clock::time_point deadline) {
  while (buf_.size() < n)
    if (!fill(deadline)) return std::nullopt;
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

// Pass `head` for the answer to a HEAD request: it may carry a Content-Length although no body
// follows, and waiting for one would run into the timeout.
std::optional<RawResponse> RawConnection::read_response(bool head, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  RawResponse r;
  for (;;) {
    auto status_line = take_line(deadline);
    if (!status_line) return std::nullopt;
    // "HTTP/1.1 200" is 12 characters long, with the status code at offset 9.
    if (status_line->size() < 12 || status_line->compare(0, 5, "HTTP/") != 0) return std::nullopt;
    r.status = std::stoi(status_line->substr(9, 3));
    // Drops the headers of a preceding 100 answer, so only those of the final one are returned.
    r.headers.clear();
    for (;;) {
      auto line = take_line(deadline);
      if (!line) return std::nullopt;
      if (line->empty()) break;
      auto colon = line->find(':');
      if (colon == std::string::npos) return std::nullopt;
      std::string value = line->substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      r.headers.emplace_back(line->substr(0, colon), value);
    }
    if (r.status != 100) break;  // an interim answer: the real one follows
  }
  // These statuses never have a body. After a 101, bytes already received stay in buf_, where
  // read_frame() finds the first frames.
  if (head || r.status == 101 || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) return r;
  if (auto te = r.header("transfer-encoding"); te && iequal(*te, "chunked")) {
    r.chunked = true;
    for (;;) {
      auto size_line = take_line(deadline);
      if (!size_line) return std::nullopt;
      // Parsing stops at the first non-hex character, so a chunk extension is ignored: "1a;x=y"
      // gives 26.
      std::size_t size = std::stoul(*size_line, nullptr, 16);
      if (size == 0) {
        for (;;) {  // trailers
          auto t = take_line(deadline);
          if (!t) return std::nullopt;
          if (t->empty()) break;
        }
        return r;
      }
      // The two extra bytes are the CRLF that ends the chunk data; they are consumed but not
      // appended to the body.
      auto data = take_bytes(size + 2, deadline);
      if (!data) return std::nullopt;
      r.body.append(*data, 0, size);
    }
  }
  if (auto cl = r.header("content-length")) {
    auto data = take_bytes(std::stoul(*cl), deadline);
    if (!data) return std::nullopt;
    r.body = *data;
    return r;
  }
  // Without a length the body runs until the connection closes. fill() also fails at the deadline,
  // so the body is then whatever had arrived.
  while (fill(deadline)) {
  }
  r.body = std::move(buf_);
  buf_.clear();
  return r;
}

// Data that arrives while waiting goes into buf_ and can still be read afterwards. A receive error
// such as a reset counts as closed, as does a connection that was never made.
bool RawConnection::closed_by_peer(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return true;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    buf_.append(tmp, static_cast<std::size_t>(n));
  }
}

// Sends one unfragmented frame: the FIN bit is set, and so is the mask bit, as the protocol
// demands of clients.
bool RawConnection::send_frame(int opcode, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | (opcode & 0x0f)));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() < 65536) {
    // 126 announces a 16-bit big-endian length: 300 bytes are sent as 126, 0x01, 0x2c. From 65536
    // bytes on, 127 announces eight length bytes.
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xff));
  }
  // The constant seed makes the masks repeat from run to run when frames are sent in the same
  // order.
  static std::mt19937 rng(12345);
  unsigned char mask[4];
  for (auto& m : mask) m = static_cast<unsigned char>(rng());
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return send(f);
}

// Returns a single frame as received, control frames included; fragments are not joined, so
// callers look at `fin`.
std::optional<RawConnection::Frame> RawConnection::read_frame(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  auto head = take_bytes(2, deadline);
  if (!head) return std::nullopt;
  Frame frame;
  frame.opcode = static_cast<unsigned char>((*head)[0]) & 0x0f;
  frame.fin = (static_cast<unsigned char>((*head)[0]) & 0x80) != 0;
  std::uint64_t len = static_cast<unsigned char>((*head)[1]) & 0x7f;
  bool masked = (static_cast<unsigned char>((*head)[1]) & 0x80) != 0;
  if (len == 126 || len == 127) {
    auto ext = take_bytes(len == 126 ? 2 : 8, deadline);
    if (!ext) return std::nullopt;
    len = 0;
    // Big-endian; the unsigned type keeps bytes from 0x80 up from being sign-extended. 0x01, 0x2c
    // gives 1 * 256 + 44 = 300.
    for (unsigned char c : *ext) len = (len << 8) | c;
  }
  std::string mask;
  if (masked) {
    auto m = take_bytes(4, deadline);
    if (!m) return std::nullopt;
    mask = *m;
  }
  auto payload = take_bytes(static_cast<std::size_t>(len), deadline);
  if (!payload) return std::nullopt;
  if (masked)
    for (std::size_t i = 0; i < payload->size(); ++i) (*payload)[i] = static_cast<char>((*payload)[i] ^ mask[i % 4]);
  frame.payload = std::move(*payload);
  return frame;
}

std::string websocket_request(std::string_view target, const HeaderList& extra) {
  HeaderList headers = {{"Host", "127.0.0.1"},
                        {"Connection", "Upgrade"},
                        {"Upgrade", "websocket"},
                        {"Sec-WebSocket-Version", "13"},
                        {"Sec-WebSocket-Key", std::string(kWsKey)}};
  // An extra header replaces the one of the same name, else it is appended. The search covers
  // headers appended earlier, so of two extras with one name the last wins.
  for (const auto& h : extra) {
    bool replaced = false;
    for (auto& [k, v] : headers)
      if (iequal(k, h.first)) {
        v = h.second;
        replaced = true;
      }
    if (!replaced) headers.push_back(h);
  }
  return raw_request("GET", target, headers);
}

std::string expected_websocket_accept() {
  std::string text = std::string(kWsKey) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  // The 20-byte SHA-1 digest encodes to 28 characters plus the terminating NUL that
  // EVP_EncodeBlock writes; the returned count leaves out the NUL.
  unsigned char out[64] = {};
  int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

std::optional<std::string> non_loopback_ipv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
    // getifaddrs() may list interfaces without an address, whose pointer is null.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    auto* sa = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
    // Skips 127.x.x.x addresses assigned to an interface that is not flagged as loopback.
    if ((ntohl(sa->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
    found = buf;
  }
  ::freeifaddrs(list);
  return found;
}

// The port is only probed, not reserved: the socket is closed before returning, so the caller
// should bind it soon. Throws after 200 failed attempts.
std::uint16_t free_port() {
  // Below 32768: the kernel picks the local ports of outgoing connections from 32768 up (its
  // default range), so the connections of tests running beside this one cannot take the port
  // before it is used.
  static std::mutex mu;
  static std::mt19937 pick{std::random_device{}()};
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::uint16_t port;
    {
      // The generator is shared by all threads and is not safe for concurrent use. The result lies
      // between 20000 and 31999.
      std::lock_guard lock(mu);
      port = static_cast<std::uint16_t>(20000 + pick() % 12000);
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (fd >= 0) ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("free_port: no free port found");
}

}  // namespace lumivane::testing
