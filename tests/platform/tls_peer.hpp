#pragma once
// A small HTTPS server on loopback for the certificate tests: it serves every request with one
// JSON answer (allowed to the application's own origin) and counts completed TLS handshakes.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

typedef struct ssl_ctx_st SSL_CTX;

namespace lumivane::platform::testing {

class TlsPeer {
 public:
  TlsPeer(const std::string& cert_pem, const std::string& key_pem);
  ~TlsPeer();
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  bool ok() const { return ctx_ != nullptr && listen_fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  int handshakes() const { return handshakes_.load(); }
  int answered() const { return answered_.load(); }

 private:
  void serve();
  void serve_one(int fd);

  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> handshakes_{0};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace lumivane::platform::testing
