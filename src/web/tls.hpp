#pragma once
// The server's TLS configuration: one certificate chain and its private key from PEM texts,
// no client certificates, and the application protocols offered through ALPN.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace lumivane::web {

class TlsConfig;

// Builds the configuration (TLS 1.2 and 1.3; TLS 1.2 offers only ECDHE key exchange with
// AES-GCM or ChaCha20-Poly1305). `protocols` are the ALPN names offered, most
// wanted first: by default HTTP/2 ("h2"), then HTTP/1.1; the server speaks HTTP/2 on a
// connection that chose "h2" and HTTP/1.1 on any other. A client that offers none of them is
// served without ALPN (HTTP/1.1). The error is the TLS library's text (for example for a key
// it cannot read).
support::Result<std::shared_ptr<const TlsConfig>> make_tls_config(std::string_view cert_pem, std::string_view key_pem,
                                                                  std::vector<std::string> protocols = {"h2",
                                                                                                        "http/1.1"});

}  // namespace lumivane::web
