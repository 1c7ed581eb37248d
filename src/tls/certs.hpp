#pragma once
// The server's own certificate: a self-signed P-256 pair kept as cert.pem and key.pem in the
// `certs` directory beside the settings file, and how it is made trusted on this machine.
//
// Every operation here blocks (files, key generation, the trust tool): call them from the
// blocking pool. Failures are message texts; nothing is logged.
#include <filesystem>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace lumivane::tls {

struct PemPair {
  std::string cert;
  std::string key;
};

// `certs` in the settings directory (not created here).
std::filesystem::path certs_dir();

// The pair on disk when cert.pem and key.pem both exist and belong together (the names in the
// certificate are not compared); otherwise a new pair for `names`, written to disk.
support::Result<PemPair> ensure_cert(const std::vector<std::string>& names);

// A new pair for `names` (the application's own .localhost name and "localhost" when empty):
// CN "Lumivane" only, valid from 1975-01-01 to 4096-01-01 UTC, one subject alternative name
// per name (an IP address entry for an address, a DNS entry otherwise; a name that is neither,
// such as one with non-ASCII letters, fails before anything is written), ECDSA P-256 with
// SHA-256, the key as PKCS #8. The directory is created 0700, key.pem 0600; both files are
// written to temporary names and renamed.
support::Result<PemPair> write_cert(const std::vector<std::string>& names);

// Removes the pair (a missing file is no error) and writes a new one.
support::Result<PemPair> regenerate_cert(const std::vector<std::string>& names);

// Adds cert.pem to this machine's trust store for TLS servers: on Linux the user's NSS
// database (~/.pki/nssdb, created when missing; what Chromium-family browsers read) through
// `certutil`. "Certificate not found" without a certificate, "Invalid cert path" for a path
// that is not UTF-8, the start error of the tool, or the tool's standard error (trimmed) when
// it fails.
support::Result<void> trust_cert();

}  // namespace lumivane::tls
