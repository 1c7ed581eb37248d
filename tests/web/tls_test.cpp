// The server over TLS with a certificate of its own, against libcurl verifying it.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "harness/raw_http.hpp"
#include "harness/temp_env.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "tls/certs.hpp"
#include "web/listener.hpp"
#include "web/router.hpp"
#include "web/serve.hpp"
#include "web/tls.hpp"

namespace lumivane::web {
namespace {

using lumivane::testing::RawConnection;
using lumivane::testing::ScopedEnv;
using lumivane::testing::TempDir;

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  long http_version = 0;
  std::string body;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// GET over HTTPS, trusting only `ca_pem`; HTTP/1.1 unless `version` says otherwise (curl
// offers "h2" through ALPN with CURL_HTTP_VERSION_2TLS).
Fetched fetch(const std::string& url, const std::string& ca_pem, long version = CURL_HTTP_VERSION_1_1) {
  Fetched f;
  CURL* curl = curl_easy_init();
  curl_blob ca{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, version);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
  f.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &f.http_version);
  curl_easy_cleanup(curl);
  return f;
}

// The protocol the server picks through ALPN from `offered` (in wire form), "" for none.
std::string negotiated_protocol(std::uint16_t port, const std::string& offered) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(offered.data()),
                          static_cast<unsigned>(offered.size()));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string chosen = "<no handshake>";
  SSL* ssl = SSL_new(ctx);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      const unsigned char* name = nullptr;
      unsigned int length = 0;
      SSL_get0_alpn_selected(ssl, &name, &length);
      chosen.assign(reinterpret_cast<const char*>(name), name ? length : 0);
      SSL_shutdown(ssl);
    }
  }
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return chosen;
}

// The cipher suite a TLS 1.2 handshake offering only `ciphers` agrees on, "" when it fails.
std::string tls12_suite(std::uint16_t port, const char* ciphers) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_security_level(ctx, 0);  // the client offers what the test names, weak or not
  std::string suite;
  if (SSL_CTX_set_cipher_list(ctx, ciphers) == 1) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SSL* ssl = SSL_new(ctx);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) == 1) {
        suite = SSL_get_cipher_name(ssl);
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
    ::close(fd);
  }
  SSL_CTX_free(ctx);
  return suite;
}

boost::asio::awaitable<Response> hello(Request req) { co_return Response::text(200, "hello " + req.path); }

std::string big_text() {
  std::string s;
  for (int i = 0; s.size() < (1 << 20); ++i) s += std::to_string(i) + ",";
  return s;
}

boost::asio::awaitable<Response> big(Request) { co_return Response::text(200, big_text()); }

class TlsServe : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.start();
    auto pair = tls::write_cert({"localhost", "127.0.0.1"});
    ASSERT_TRUE(pair) << pair.error();
    pem = *pair;
    // The head limit also bounds each TLS handshake: room for slow ones on a busy machine.
    start_serving(std::chrono::seconds(3));
  }
  void start_serving(std::chrono::milliseconds head_timeout) {
    auto config = make_tls_config(pem.cert, pem.key);
    ASSERT_TRUE(config) << config.error();
    auto listener = bind_and_hold("127.0.0.1", {0});
    ASSERT_TRUE(listener);
    port = listener->port();
    Router r;
    r.get("/hello", hello).get("/big", big);
    ServeLimits limits;
    limits.head_timeout = head_timeout;
    task = runtime::spawn(rt.executor(), serve_quietly(listener->release(), r.into_handler(), limits, *config));
  }
  void TearDown() override {
    task.abort();
    rt.block_on(task.join());
    rt.stop();
  }
  static boost::asio::awaitable<void> serve_quietly(int fd, Handler h, ServeLimits limits,
                                                    std::shared_ptr<const TlsConfig> tls) {
    co_await serve(fd, std::move(h), limits, std::move(tls));
  }

  TempDir tmp;
  ScopedEnv config_home{"XDG_CONFIG_HOME", tmp.path().string()};
  runtime::Runtime rt;
  tls::PemPair pem;
  std::uint16_t port = 0;
  runtime::TaskHandle task;
};

TEST_F(TlsServe, HttpsAnswersWithTheServersOwnCertificate) {
  for (const char* host : {"localhost", "127.0.0.1"}) {
    Fetched f = fetch("https://" + std::string(host) + ":" + std::to_string(port) + "/hello", pem.cert);
    ASSERT_EQ(f.code, CURLE_OK) << host << ": " << curl_easy_strerror(f.code);
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.http_version, CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(f.body, "hello /hello");
  }
  // A large body arrives whole.
  Fetched large = fetch("https://localhost:" + std::to_string(port) + "/big", pem.cert);
  ASSERT_EQ(large.code, CURLE_OK);
  EXPECT_EQ(large.body, big_text());
  // HTTP/2 through ALPN, the large body included.
  Fetched h2 = fetch("https://localhost:" + std::to_string(port) + "/hello", pem.cert, CURL_HTTP_VERSION_2TLS);
  ASSERT_EQ(h2.code, CURLE_OK) << curl_easy_strerror(h2.code);
  EXPECT_EQ(h2.http_version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(h2.body, "hello /hello");
  Fetched large_h2 = fetch("https://localhost:" + std::to_string(port) + "/big", pem.cert, CURL_HTTP_VERSION_2TLS);
  ASSERT_EQ(large_h2.code, CURLE_OK);
  EXPECT_EQ(large_h2.http_version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(large_h2.body, big_text());
  // The server's order decides: "h2" first, whatever order the client offers.
  EXPECT_EQ(negotiated_protocol(port, std::string("\x08http/1.1\x02h2", 12)), "h2");
  EXPECT_EQ(negotiated_protocol(port, std::string("\x08http/1.1", 9)), "http/1.1");
  EXPECT_EQ(negotiated_protocol(port, std::string("\x06spdy/3", 7)), "");
  // Another certificate authority: the client refuses the server.
  auto other = tls::regenerate_cert({"localhost"});
  ASSERT_TRUE(other);
  EXPECT_NE(fetch("https://localhost:" + std::to_string(port) + "/hello", other->cert).code, CURLE_OK);
}

TEST_F(TlsServe, PlainTextAndSilentPeersAreClosed) {
  // A short head limit: the silent peer below waits it out.
  task.abort();
  rt.block_on(task.join());
  start_serving(std::chrono::milliseconds(500));
  RawConnection plain("127.0.0.1", port);
  ASSERT_TRUE(plain.send("GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_FALSE(plain.read_response(false, std::chrono::seconds(10)));
  // No handshake within the head limit: the connection is closed.
  RawConnection silent("127.0.0.1", port);
  EXPECT_TRUE(silent.closed_by_peer(std::chrono::seconds(10)));
}

// A configuration that offers only HTTP/1.1: clients that would like HTTP/2 get HTTP/1.1.
TEST_F(TlsServe, WithoutH2OnOfferConnectionsStayOnHttp11) {
  task.abort();
  rt.block_on(task.join());
  auto config = make_tls_config(pem.cert, pem.key, {"http/1.1"});
  ASSERT_TRUE(config) << config.error();
  auto listener = bind_and_hold("127.0.0.1", {0});
  ASSERT_TRUE(listener);
  port = listener->port();
  Router r;
  r.get("/hello", hello);
  task = runtime::spawn(rt.executor(), serve_quietly(listener->release(), r.into_handler(), {}, *config));
  Fetched f = fetch("https://localhost:" + std::to_string(port) + "/hello", pem.cert, CURL_HTTP_VERSION_2TLS);
  ASSERT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
  EXPECT_EQ(f.http_version, CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(f.body, "hello /hello");
}

// TLS 1.2 agrees only on forward-secret AEAD suites; a client that offers nothing else (CBC
// suites, RSA key exchange) gets no connection.
TEST_F(TlsServe, Tls12OffersOnlyAeadSuites) {
  struct Case {
    const char* offered;
    const char* agreed;  // "" for a failed handshake
  };
  const Case cases[] = {
      {"AES128-SHA", ""},
      {"AES256-SHA", ""},
      {"AES128-GCM-SHA256", ""},
      {"ECDHE-ECDSA-AES128-SHA", ""},
      {"ECDHE-ECDSA-AES256-SHA", ""},
      {"ECDHE-ECDSA-AES128-SHA256", ""},
      {"ECDHE-ECDSA-AES256-SHA384", ""},
      {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
  };
  for (const Case& c : cases) EXPECT_EQ(tls12_suite(port, c.offered), c.agreed) << c.offered;
  // TLS 1.3 (AEAD only by design) is unchanged.
  Fetched f = fetch("https://localhost:" + std::to_string(port) + "/hello", pem.cert);
  EXPECT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
}

TEST(TlsConfig, KeysThatDoNotFitAreRefused) {
  TempDir tmp;
  ScopedEnv config_home("XDG_CONFIG_HOME", tmp.path().string());
  auto a = tls::write_cert({"localhost"});
  auto b = tls::regenerate_cert({"localhost"});
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(make_tls_config(a->cert, b->key));
  auto garbage = make_tls_config(a->cert, "not a key");
  ASSERT_FALSE(garbage);
  EXPECT_FALSE(garbage.error().empty());
  EXPECT_FALSE(make_tls_config("not a certificate", a->key));
}

}  // namespace
}  // namespace lumivane::web
