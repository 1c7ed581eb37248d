#pragma once
// A small blocking HTTP/2 client over plain TCP (prior knowledge), on nghttp2's client session,
// for tests that need what curl does not expose: raw pseudo-headers, resets, the peer's
// SETTINGS, and windows opened by hand.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumivane::testing {

struct H2ClientOptions {
  // SETTINGS_INITIAL_WINDOW_SIZE of this client; 0 keeps the default.
  std::uint32_t initial_window = 0;
  // Windows are opened only by consume() (else as data arrives).
  bool manual_windows = false;
  // The connection's first bytes up to this many go out one per send, a few milliseconds
  // apart (the preface split across the server's reads).
  std::size_t first_bytes_apart = 0;
};

class H2Client {
 public:
  using Options = H2ClientOptions;

  struct Stream {
    int status = 0;
    std::vector<int> interim;  // 1xx answers before the final one
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool closed = false;
    std::uint32_t error_code = 0;  // of the close: NGHTTP2_NO_ERROR or the reset's code
    bool reset_by_server = false;
    bool goaway_before_close = false;  // a GOAWAY came in ahead of the stream's end

    std::string header(const std::string& name) const {
      for (const auto& [n, v] : headers)
        if (n == name) return v;
      return {};
    }
    bool has_header(const std::string& name) const {
      for (const auto& [n, v] : headers)
        if (n == name) return true;
      return false;
    }
  };

  explicit H2Client(std::uint16_t port, Options options = {}) : options_(options) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_close);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    if (options_.manual_windows) nghttp2_option_set_no_auto_window_update(opt, 1);
    // Header lists beyond the server's limit must go out (the server's answer is under test).
    // (The bound is taken on the fields before compression.)
    nghttp2_option_set_max_send_header_block_length(opt, 1 << 24);
    nghttp2_session_client_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    std::vector<nghttp2_settings_entry> iv;
    iv.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
    if (options_.initial_window) iv.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_.initial_window});
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
  }

  ~H2Client() {
    if (session_) nghttp2_session_del(session_);
    if (fd_ >= 0) ::close(fd_);
  }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  std::uint16_t local_port() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }

  // Sends a request with exactly these fields (pseudo-headers included, in this order) and an
  // optional body; returns the stream id. With `hold`, the body is sent and the stream stays
  // open: the request never ends.
  std::int32_t submit(const std::vector<std::pair<std::string, std::string>>& fields,
                      std::optional<std::string> body = std::nullopt, bool hold = false) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : fields)
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    auto upload = std::make_shared<Upload>();
    if (body) {
      upload->hold = hold;
      upload->data = std::move(*body);
      provider.source.ptr = upload.get();
      provider.read_callback = read_upload;
    }
    const std::int32_t id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), body ? &provider : nullptr, nullptr);
    if (id > 0) {
      streams_[id];
      uploads_[id] = upload;
    }
    return id;
  }

  // A GET of `path` with the usual pseudo-headers.
  std::int32_t get(const std::string& path, const std::string& authority = "127.0.0.1",
                   std::vector<std::pair<std::string, std::string>> extra = {}, const std::string& method = "GET") {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "http"}, {":authority", authority}, {":path", path}};
    for (auto& f : extra) fields.push_back(std::move(f));
    return submit(fields);
  }

  // Sends `bytes` more of a body submitted with `hold`; with `end`, the body ends after them.
  void send_more(std::int32_t id, const std::string& bytes, bool end = false) {
    auto it = uploads_.find(id);
    if (it == uploads_.end()) return;
    it->second->data += bytes;
    if (end) it->second->hold = false;
    nghttp2_session_resume_data(session_, id);
  }

  void reset(std::int32_t id, std::uint32_t code = NGHTTP2_CANCEL) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
  }
  // Opens the stream's (and the connection's) window by `n` bytes.
  void consume(std::int32_t id, std::size_t n) { nghttp2_session_consume(session_, id, n); }

  Stream& stream(std::int32_t id) { return streams_[id]; }
  // How much of a request's body has gone out, and how much more the server's window lets out.
  std::size_t uploaded(std::int32_t id) const {
    auto it = uploads_.find(id);
    return it == uploads_.end() ? 0 : it->second->offset;
  }
  std::int32_t send_window(std::int32_t id) const {
    return nghttp2_session_get_stream_remote_window_size(session_, id);
  }
  bool goaway_received() const { return goaway_; }
  std::uint32_t goaway_error_code() const { return goaway_code_; }
  bool connection_closed() const { return eof_; }
  std::uint32_t server_setting(nghttp2_settings_id id) const {
    return nghttp2_session_get_remote_settings(session_, id);
  }
  bool settings_received() const { return settings_; }

  // Exchanges frames until `done()` or the time is up; false on a timeout.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (!flush()) return done();
      if (done()) return true;
      if (eof_) return done();
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
      if (r > 0) {
        char buf[16384];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
          eof_ = true;
          continue;
        }
        if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf),
                                     static_cast<std::size_t>(n)) < 0)
          eof_ = true;
      }
    }
  }

  bool wait_closed(std::int32_t id, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return run_until([&] { return streams_[id].closed; }, limit);
  }

 private:
  struct Upload {
    std::string data;
    std::size_t offset = 0;
    bool hold = false;
  };

  bool flush() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      std::size_t off = 0;
      while (off < static_cast<std::size_t>(n)) {
        std::size_t piece = static_cast<std::size_t>(n) - off;
        const bool apart = sent_ < options_.first_bytes_apart;
        if (apart) {
          piece = 1;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const ssize_t w = ::send(fd_, data + off, piece, MSG_NOSIGNAL);
        if (w <= 0) {
          eof_ = true;
          return false;
        }
        off += static_cast<std::size_t>(w);
        sent_ += static_cast<std::size_t>(w);
      }
    }
  }

  static ssize_t read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* u = static_cast<Upload*>(source->ptr);
    if (u->hold && u->offset == u->data.size()) return NGHTTP2_ERR_DEFERRED;
    const std::size_t n = std::min(length, u->data.size() - u->offset);
    std::memcpy(buf, u->data.data() + u->offset, n);
    u->offset += n;
    if (u->offset == u->data.size() && !u->hold) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = static_cast<H2Client*>(user);
    std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    Stream& s = self->streams_[frame->hd.stream_id];
    if (n == ":status") {
      s.status = std::stoi(v);
      if (s.status < 200) s.interim.push_back(s.status);
      s.headers.clear();  // an interim answer's fields are not kept
    } else {
      s.headers.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* user) {
    static_cast<H2Client*>(user)->streams_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    auto* self = static_cast<H2Client*>(user);
    Stream& s = self->streams_[id];
    s.closed = true;
    s.goaway_before_close = self->goaway_;
    s.error_code = code;
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Client*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self->goaway_ = true;
      self->goaway_code_ = frame->goaway.error_code;
    }
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) self->settings_ = true;
    if (frame->hd.type == NGHTTP2_RST_STREAM) self->streams_[frame->hd.stream_id].reset_by_server = true;
    return 0;
  }

  Options options_;
  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  std::map<std::int32_t, std::shared_ptr<Upload>> uploads_;
  bool eof_ = false;
  std::size_t sent_ = 0;  // bytes sent on the connection so far
  bool goaway_ = false;
  std::uint32_t goaway_code_ = 0;
  bool settings_ = false;
};

}  // namespace lumivane::testing
