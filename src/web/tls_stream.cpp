// The TLS stream of the transport and the server's TLS configuration, on OpenSSL through Asio.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/consign.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "web/transport.hpp"

namespace lumivane::web {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

// Builds the server side of TLS in two stages: make_tls_config turns PEM texts into a context with
// an ALPN callback, and tls_stream wraps a TCP socket in a stream that uses that context.
// tls_handshake has to succeed on such a stream before data is read or written, and returns the
// protocol the callback picked. Each stream holds a share of the configuration, since the callback
// reads the protocol list through a raw pointer to it. Timers bound both the handshake and the
// shutdown by closing the socket.
class TlsConfig {
 public:
  TlsConfig() : context(ssl::context::tls_server) {}
  ssl::context context;
  // ALPN names in wire form: one length byte, then the name; most wanted first.
  std::string protocols_wire;
};

namespace {

// Takes the oldest queued error, then empties the queue, so a later failure does not report text
// left over from this one.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "unknown TLS error";
}

// Picks the first of our protocols that the client offers; none in common: no ALPN.
int select_protocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                    void* arg) {
  const auto* config = static_cast<const TlsConfig*>(arg);
  const std::string& ours = config->protocols_wire;
  // Our list drives the outer loop, so our order wins over the client's: with ours h2, http/1.1
  // and an offer of http/1.1, h2, the first offered name fails on length (8 against 2) and h2 at
  // offset 9 is taken.
  for (std::size_t i = 0; i < ours.size();) {
    const auto len = static_cast<unsigned char>(ours[i]);
    for (unsigned int j = 0; j < inlen;) {
      const unsigned char theirs = in[j];
      // The bound is tested before memcmp, so a name whose length runs past the end of the offer
      // is not compared.
      if (theirs == len && j + 1 + theirs <= inlen && std::memcmp(in + j + 1, ours.data() + i + 1, len) == 0) {
        *out = in + j + 1;
        *outlen = theirs;
        return SSL_TLSEXT_ERR_OK;
      }
      j += 1u + theirs;
    }
    i += 1u + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// ECDHE with AES-GCM or ChaCha20-Poly1305, for ECDSA and RSA certificates.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

support::Result<std::shared_ptr<const TlsConfig>> make_tls_config(std::string_view cert_pem, std::string_view key_pem,
                                                                  std::vector<std::string> protocols) {
  auto config = std::make_shared<TlsConfig>();
  boost::system::error_code ec;
  config->context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                              ec);
  // TLS 1.2 offers only forward-secret AEAD suites (TLS 1.3 has no others): no CBC, no RSA key
  // exchange, no SHA-1 MACs.
  if (SSL_CTX_set_cipher_list(config->context.native_handle(), kTls12Ciphers) != 1)
    return support::fail(openssl_error_text());
  ERR_clear_error();
  config->context.use_certificate_chain(asio::buffer(cert_pem.data(), cert_pem.size()), ec);
  if (ec) return support::fail(openssl_error_text());
  config->context.use_private_key(asio::buffer(key_pem.data(), key_pem.size()), ssl::context::pem, ec);
  if (ec) return support::fail(openssl_error_text());
  if (SSL_CTX_check_private_key(config->context.native_handle()) != 1) return support::fail(openssl_error_text());
  for (const auto& p : protocols) {
    // The length must fit in one byte and not be zero, so other names are dropped without an
    // error. The default list becomes 12 bytes: 2, h2, 8, http/1.1.
    if (p.empty() || p.size() > 255) continue;
    config->protocols_wire.push_back(static_cast<char>(p.size()));
    config->protocols_wire += p;
  }
  // Moving the shared_ptr below leaves the object at the same address, so this pointer stays good.
  SSL_CTX_set_alpn_select_cb(config->context.native_handle(), select_protocol, config.get());
  return std::shared_ptr<const TlsConfig>(std::move(config));
}

namespace transport {

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// Small buffers of one write are gathered into one TLS record (Asio's TLS stream writes only
// the first buffer of a sequence per call).
constexpr std::size_t kGatherLimit = 16 * 1024;
// How long the end of a TLS connection may wait for the peer's close_notify.
constexpr auto kShutdownLimit = std::chrono::seconds(2);

class TlsStream final : public StreamImpl, public std::enable_shared_from_this<TlsStream> {
 public:
  TlsStream(asio::ip::tcp::socket socket, std::shared_ptr<const TlsConfig> config)
      : config_(std::move(config)),
        stream_(std::move(socket), const_cast<ssl::context&>(config_->context)),
        watch_(std::make_shared<ProgressWatch>(stream_.get_executor(), this)),
        shutdown_timer_(stream_.get_executor()) {}

  void limit_reads(std::optional<Duration> limit) override { watch_->limit(ProgressWatch::Read, limit); }
  void limit_writes(std::optional<Duration> limit) override { watch_->limit(ProgressWatch::Write, limit); }

  asio::any_io_executor executor() const override {
    return const_cast<ssl::stream<asio::ip::tcp::socket>&>(stream_).get_executor();
  }

  // Bytes put back by unread() go out first, through a post so that the handler does not run
  // inside this call. An empty buffer skips them, as it could take none.
  void read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    if (!pending_.empty() && buffer.size() != 0) {
      std::size_t n = std::min(buffer.size(), pending_.size());
      std::memcpy(buffer.data(), pending_.data(), n);
      pending_.erase(0, n);
      asio::post(stream_.get_executor(), asio::append(std::move(handler), error_code{}, n));
      return;
    }
    stream_.async_read_some(buffer, asio::consign(std::move(handler), watch_->begin(ProgressWatch::Read)));
  }

  // A first buffer of 16 KiB or more is passed on uncopied. With buffers of 200 and 20000 bytes,
  // 200 + 16184 are gathered, and the caller has to offer the rest again. Only one write may be
  // pending: a second would overwrite gathered_ while the first still reads from it.
  void write_some(ConstBuffers buffers, IoHandler handler) override {
    asio::const_buffer out = buffers.count ? buffers.items[0] : asio::const_buffer();
    if (buffers.count > 1 && out.size() < kGatherLimit) {
      gathered_.clear();
      for (const auto& b : buffers) {
        const std::size_t room = kGatherLimit - gathered_.size();
        if (room == 0) break;
        const std::size_t n = std::min(room, b.size());
        gathered_.append(static_cast<const char*>(b.data()), n);
        if (n < b.size()) break;
      }
      out = asio::buffer(gathered_);
    }
    stream_.async_write_some(out, asio::consign(std::move(handler), watch_->begin(ProgressWatch::Write)));
  }

  void shutdown(DoneHandler handler) override {
    // close_notify, then the peer's: a peer that never answers is cut off.
    shutdown_timer_.expires_after(kShutdownLimit);
    shutdown_timer_.async_wait([weak = weak_from_this()](error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->close();
    });
    // The operation keeps the stream alive until it ends, while the timer holds only a weak
    // reference. If the timer fires first, close() makes this operation end with an error, so the
    // handler still runs.
    stream_.async_shutdown([self = shared_from_this(), handler = std::move(handler)](error_code ec) mutable {
      self->shutdown_timer_.cancel();
      std::move(handler)(ec);
    });
  }

  void close() override {
    error_code ec;
    stream_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    stream_.lowest_layer().close(ec);
  }

  bool is_open() const override { return stream_.lowest_layer().is_open(); }

  // Inserted at the front: of two calls, the bytes of the later one are read first.
  void unread(std::string bytes) override { pending_.insert(0, bytes); }

  ssl::stream<asio::ip::tcp::socket>& ssl_stream() { return stream_; }

 private:
  // Declared before stream_, which is built from its context: members are initialized in this
  // order and destroyed in reverse.
  std::shared_ptr<const TlsConfig> config_;
  ssl::stream<asio::ip::tcp::socket> stream_;
  std::shared_ptr<ProgressWatch> watch_;
  asio::steady_timer shutdown_timer_;
  std::string pending_;
  std::string gathered_;
};

}  // namespace

std::shared_ptr<StreamImpl> tls_stream(asio::ip::tcp::socket socket, std::shared_ptr<const TlsConfig> config) {
  return std::make_shared<TlsStream>(std::move(socket), std::move(config));
}

boost::asio::awaitable<support::Result<std::string, error_code>> tls_handshake(std::shared_ptr<StreamImpl> stream,
                                                                               Duration limit) {
  auto& tls = static_cast<TlsStream&>(*stream);
  asio::steady_timer timer(tls.executor());
  timer.expires_after(limit);
  // On timeout the close makes the pending handshake fail, and that error is what the caller gets.
  // This handler holds a share of the stream until it runs, which cancel() brings about early.
  timer.async_wait([stream](error_code ec) {
    if (!ec) stream->close();
  });
  auto [ec] = co_await tls.ssl_stream().async_handshake(ssl::stream_base::server, tuple_awaitable);
  timer.cancel();
  if (ec) co_return support::fail(ec);
  const unsigned char* name = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(tls.ssl_stream().native_handle(), &name, &length);
  // The name is not null-terminated and belongs to the SSL object, so it is copied by length.
  // Without ALPN the pointer is null and the result is empty.
  co_return std::string(reinterpret_cast<const char*>(name), name ? length : 0);
}

}  // namespace transport

}  // namespace lumivane::web
