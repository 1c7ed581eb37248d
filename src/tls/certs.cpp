/*
 * Makes, stores and reloads a self-signed certificate with its key, and hands the certificate to
 * certutil to be trusted. ensure_cert returns the pair on disk or falls through to
 * write_pair_locked, which write_cert and regenerate_cert also use; that builds both PEM texts in
 * memory before it writes either file. The public functions take g_files and the helpers expect it
 * to be held. OpenSSL failures travel through the calling thread's error queue, which openssl_text
 * turns into a message and empties.
 */
#include "tls/certs.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

#include "config/names.hpp"
#include "config/settings_file.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

namespace lumivane::tls {

namespace fs = std::filesystem;

namespace {

// Every file operation on the pair holds this, so two saves cannot interleave their files.
std::mutex g_files;

constexpr const char* kCertFile = "cert.pem";
constexpr const char* kKeyFile = "key.pem";

std::string errno_text(int err) { return std::system_category().message(err); }

// Reports the oldest queued error, usually the closest to the cause, and drops the rest so that a
// later failure on this thread does not show a stale text.
std::string openssl_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "certificate library error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The free function is a template argument, so the deleter holds no data. unique_ptr does not call
// it for a null pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

support::Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A failed open need not set errno, and error 0 would read as success, so ENOENT stands in for
  // it.
  if (!in) return support::fail(errno_text(errno ? errno : ENOENT));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return support::fail(errno_text(EIO));
  return text.str();
}

// Writes `text` to a new temporary file beside `path` with `mode`, then renames it over `path`.
support::Result<void> write_file(const fs::path& path, const std::string& text, mode_t mode) {
  // The temporary file must be in the same directory as the target: rename cannot cross file
  // systems. The random suffix keeps leftovers of an interrupted save from blocking this one.
  fs::path tmp = path;
  tmp += ".tmp-" + support::new_uuid_v4();
  // O_EXCL refuses a name that already exists, links included. The mode applies from creation, so
  // the key is at no moment readable by others; the umask can only narrow it.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return support::fail(errno_text(errno));
  std::size_t off = 0;
  while (off < text.size()) {
    // write may take fewer bytes than asked, so off advances by what was taken and the loop goes
    // on from there.
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close and unlink may overwrite errno.
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return support::fail(errno_text(err));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return support::fail(errno_text(err));
  }
  // Rename replaces the target in one step: a reader opens either the old file or the complete new
  // one. The data was synced before this, so that a crash does not leave the final name on
  // unwritten contents.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return support::fail(errno_text(err));
  }
  return {};
}

// The parents get default permissions; only the last directory is private. It is made with mkdir
// so that it starts out as 0700, and chmod then narrows one that was already there.
support::Result<void> make_certs_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return support::fail(ec.message());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return support::fail(errno_text(errno));
  if (::chmod(dir.c_str(), 0700) != 0) return support::fail(errno_text(errno));
  return {};
}

// Checks characters only, not label lengths or dots. An empty name would pass, but alt_names skips
// those before asking.
bool is_dns_name(std::string_view name) {
  for (unsigned char c : name)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

// One subject alternative name per non-empty name: an IP address entry when it parses as one,
// else a DNS name entry (visible ASCII only). Built as structures, never from a config string.
support::Result<NamesPtr> alt_names(const std::vector<std::string>& names) {
  // The list owns the entries pushed so far, so an early return frees them; an entry not yet
  // pushed has to be freed by hand.
  NamesPtr out(GENERAL_NAMES_new());
  if (!out) return support::fail(openssl_text());
  for (const std::string& name : names) {
    if (name.empty()) continue;
    GENERAL_NAME* entry = GENERAL_NAME_new();
    if (!entry) return support::fail(openssl_text());
    unsigned char ip[16];
    int ip_len = 0;
    if (::inet_pton(AF_INET, name.c_str(), ip) == 1)
      ip_len = 4;
    else if (::inet_pton(AF_INET6, name.c_str(), ip) == 1)
      ip_len = 16;
    if (ip_len > 0) {
      ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
      if (!value || !ASN1_OCTET_STRING_set(value, ip, ip_len)) {
        ASN1_OCTET_STRING_free(value);
        GENERAL_NAME_free(entry);
        return support::fail(openssl_text());
      }
      // The set0 call hands value over to entry, so value must not be freed after this.
      GENERAL_NAME_set0_value(entry, GEN_IPADD, value);
    } else {
      if (!is_dns_name(name)) {
        GENERAL_NAME_free(entry);
        return support::fail("invalid certificate name: " + support::utf8_lossy(name));
      }
      ASN1_IA5STRING* value = ASN1_IA5STRING_new();
      if (!value || !ASN1_STRING_set(value, name.data(), static_cast<int>(name.size()))) {
        ASN1_IA5STRING_free(value);
        GENERAL_NAME_free(entry);
        return support::fail(openssl_text());
      }
      GENERAL_NAME_set0_value(entry, GEN_DNS, value);
    }
    sk_GENERAL_NAME_push(out.get(), entry);
  }
  return out;
}

// Runs a PEM writer against a memory BIO. The callback must return 1 for success, as the
// PEM_write_bio functions do. The buffer belongs to the BIO, so the text is copied out before the
// BIO goes.
support::Result<std::string> pem_of(const std::function<int(BIO*)>& write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return support::fail(openssl_text());
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// A new pair for `names` (the defaults when empty), as PEM texts; nothing is written.
support::Result<PemPair> make_pair(std::vector<std::string> names) {
  if (names.empty()) names = {std::string(config::kDefaultPublicHostname), "localhost"};
  // The names are checked first, so a bad one fails before a key is generated.
  auto sans = alt_names(names);
  if (!sans) return support::fail(sans.error());

  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return support::fail(openssl_text());
  CertPtr cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3)) return support::fail(openssl_text());

  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return support::fail(openssl_text());
  // DER integers are signed: a first byte of 0x9C would make the serial negative, while 0x1C keeps
  // it positive. That leaves 127 random bits.
  serial_bytes[0] &= 0x7f;  // positive
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  // X509_get_serialNumber returns the certificate's own field, which is filled in place. The
  // BIGNUM is only a carrier and is freed on both outcomes; BN_free accepts null.
  const bool serial_set = serial && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  if (!serial_set) return support::fail(openssl_text());

  // subject points into the certificate and is not freed here. Setting the same name as issuer is
  // what self-signed certificates require.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (!X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Lumivane"), -1,
                                  -1, 0) ||
      !X509_set_issuer_name(cert.get(), subject))
    return support::fail(openssl_text());
  // Both strings carry four-digit years. The X509 variant of the setter stores 1975 as UTCTime and
  // 4096 as GeneralizedTime, as certificates demand.
  if (!ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") ||
      !ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z"))
    return support::fail(openssl_text());
  if (!X509_set_pubkey(cert.get(), key.get())) return support::fail(openssl_text());
  // When all the names given were empty strings the list is empty too, and the extension is left
  // out.
  if (sk_GENERAL_NAME_num(sans->get()) > 0 &&
      !X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, sans->get(), 0, X509V3_ADD_DEFAULT))
    return support::fail(openssl_text());
  // The signature covers all the fields set above, so signing comes last. X509_sign returns the
  // signature's size, hence the test for a value above zero.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return support::fail(openssl_text());

  auto cert_pem = pem_of([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  if (!cert_pem) return support::fail(cert_pem.error());
  auto key_pem =
      pem_of([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  if (!key_pem) return support::fail(key_pem.error());
  return PemPair{std::move(*cert_pem), std::move(*key_pem)};
}

// Writes a pair: the key first, then the certificate, each through a temporary file.
support::Result<PemPair> write_pair_locked(const std::vector<std::string>& names) {
  // The caller must hold g_files; the mutex is not recursive, so it cannot be taken again here.
  const fs::path dir = certs_dir();
  if (auto made = make_certs_dir(dir); !made) return support::fail(made.error());
  auto pair = make_pair(names);
  if (!pair) return pair;
  // If the second write fails, a new key may lie beside an old certificate. ensure_cert notices
  // the mismatch through could_belong_together and makes a fresh pair.
  if (auto w = write_file(dir / kKeyFile, pair->key, 0600); !w) return support::fail(w.error());
  if (auto w = write_file(dir / kCertFile, pair->cert, 0644); !w) return support::fail(w.error());
  return pair;
}

// False only when both texts parse and the key is not the certificate's.
bool could_belong_together(const PemPair& pair) {
  BioPtr cert_bio(BIO_new_mem_buf(pair.cert.data(), static_cast<int>(pair.cert.size())));
  BioPtr key_bio(BIO_new_mem_buf(pair.key.data(), static_cast<int>(pair.key.size())));
  // Without a verdict the answer is true, so ensure_cert hands back files it cannot parse as they
  // are and does not overwrite them.
  if (!cert_bio || !key_bio) return true;
  CertPtr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!cert || !key) return true;
  // Compares the public key in the certificate with the one of the private key. A mismatch also
  // queues an error, which is cleared so that it does not surface in a later message.
  const bool match = X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  return match;
}

}  // namespace

fs::path certs_dir() { return config::settings_dir() / "certs"; }

support::Result<PemPair> ensure_cert(const std::vector<std::string>& names) {
  std::lock_guard lock(g_files);
  const fs::path dir = certs_dir();
  // Owner-only also when the folder was there already (it holds the private key).
  if (auto made = make_certs_dir(dir); !made) return support::fail(made.error());
  std::error_code ec;
  // A single file is no pair, so either one missing leads to a new pair. A file that exists but
  // cannot be read is reported and not replaced.
  if (fs::exists(dir / kCertFile, ec) && fs::exists(dir / kKeyFile, ec)) {
    auto cert = read_file(dir / kCertFile);
    if (!cert) return support::fail(cert.error());
    auto key = read_file(dir / kKeyFile);
    if (!key) return support::fail(key.error());
    PemPair pair{std::move(*cert), std::move(*key)};
    // A certificate beside another pair's key is never served: a new pair replaces both.
    if (could_belong_together(pair)) return pair;
  }
  return write_pair_locked(names);
}

support::Result<PemPair> write_cert(const std::vector<std::string>& names) {
  std::lock_guard lock(g_files);
  return write_pair_locked(names);
}

support::Result<PemPair> regenerate_cert(const std::vector<std::string>& names) {
  std::lock_guard lock(g_files);
  const fs::path dir = certs_dir();
  std::error_code ec;
  // Errors are ignored here: a file that could not be removed is still replaced by the rename in
  // write_file.
  fs::remove(dir / kCertFile, ec);
  fs::remove(dir / kKeyFile, ec);
  return write_pair_locked(names);
}

namespace {

// Gives the start error if the tool did not run, else its standard error if it failed. That output
// can hold any bytes, so it is decoded leniently first.
support::Result<void> run_trust_tool(const std::vector<std::string>& argv) {
  auto ran = support::run_tool(argv);
  if (!ran) return support::fail(ran.error());
  if (!ran->succeeded()) return support::fail(std::string(support::trim_unicode(support::utf8_lossy(ran->err))));
  return {};
}

}  // namespace

support::Result<void> trust_cert() {
  fs::path cert;
  {
    // The lock covers only the look at the file; it is released before certutil runs, so a slow
    // tool does not hold up other certificate calls.
    std::lock_guard lock(g_files);
    cert = certs_dir() / kCertFile;
    std::error_code ec;
    if (!fs::exists(cert, ec)) return support::fail("Certificate not found");
  }
  const std::string cert_path = cert.string();
  if (!support::is_valid_utf8(cert_path)) return support::fail("Invalid cert path");

  // The user's NSS database; a home that is unknown or not UTF-8 is passed on unexpanded.
  std::string db = "~/.pki/nssdb";
  if (const char* home = std::getenv("HOME"); home && *home) {
    const std::string joined = (fs::path(home) / ".pki" / "nssdb").string();
    if (support::is_valid_utf8(joined)) db = joined;
  }
  std::error_code ec;
  // A path still starting with "~" is not expanded by the file functions, which would create a
  // directory literally named "~"; so creation is skipped for it.
  if (db.front() != '~' && !fs::exists(db, ec)) {
    fs::create_directories(db, ec);
    if (ec) return support::fail(ec.message());
    ::chmod(db.c_str(), 0700);
    // Only a directory that was missing gets a new database. The empty password keeps certutil
    // from asking for one.
    if (auto made = run_trust_tool({"certutil", "-N", "-d", "sql:" + db, "--empty-password"}); !made) return made;
  }
  // The three trust fields stand for TLS, e-mail and code signing. "P" in the first trusts this
  // certificate itself as a peer, not as an authority that may sign others.
  return run_trust_tool({"certutil", "-A", "-d", "sql:" + db, "-n", "Lumivane", "-t", "P,,", "-i", cert_path});
}

}  // namespace lumivane::tls
