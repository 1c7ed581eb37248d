// The server's certificate files and the trust tool, in a settings directory of their own,
// with a fake `certutil` first on PATH.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <arpa/inet.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness/temp_env.hpp"
#include "tls/certs.hpp"

namespace lumivane::tls {
namespace {

namespace fs = std::filesystem;
using lumivane::testing::ScopedEnv;
using lumivane::testing::TempDir;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// What a certificate says: subject, validity and its subject alternative names ("DNS:x",
// "IP:1.2.3.4").
struct CertFacts {
  std::string subject;
  std::string not_before;
  std::string not_after;
  std::vector<std::string> names;
  std::string signature;
  std::string curve;
};

CertFacts facts(const std::string& pem) {
  CertFacts f;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return f;
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
  f.subject = buf;
  auto time_text = [](const ASN1_TIME* t) {
    BIO* out = BIO_new(BIO_s_mem());
    ASN1_TIME_print(out, t);
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(out);
    return s;
  };
  f.not_before = time_text(X509_get0_notBefore(cert));
  f.not_after = time_text(X509_get0_notAfter(cert));
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(sans, i);
    if (n->type == GEN_DNS) {
      f.names.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                             ASN1_STRING_length(n->d.dNSName)));
    } else if (n->type == GEN_IPADD) {
      const unsigned char* ip = ASN1_STRING_get0_data(n->d.iPAddress);
      const int len = ASN1_STRING_length(n->d.iPAddress);
      char text[64];
      inet_ntop(len == 4 ? AF_INET : AF_INET6, ip, text, sizeof text);
      f.names.push_back(std::string("IP:") + text);
    }
  }
  GENERAL_NAMES_free(sans);
  f.signature = OBJ_nid2sn(X509_get_signature_nid(cert));
  EVP_PKEY* key = X509_get0_pubkey(cert);
  char group[64] = {0};
  size_t glen = 0;
  EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &glen);
  f.curve = group;
  X509_free(cert);
  return f;
}

class Certs : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp.path() / "config").string()};
  ScopedEnv home{"HOME", (tmp.path() / "home").string()};
  fs::path dir() const { return tmp.path() / "config" / "lumivane" / "certs"; }
};

TEST_F(Certs, ANewPairNamesItsHostsAndIsKeptPrivate) {
  auto pair = write_cert({"127.0.0.1", "localhost", "lumivane.localhost", "192.168.1.20", "::1", ""});
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(read(dir() / "cert.pem"), pair->cert);
  EXPECT_EQ(read(dir() / "key.pem"), pair->key);
  EXPECT_EQ(pair->key.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);  // PKCS #8
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(dir() / "key.pem"), 0600u);

  const CertFacts f = facts(pair->cert);
  EXPECT_EQ(f.subject, "/CN=Lumivane");
  EXPECT_EQ(f.not_before, "Jan  1 00:00:00 1975 GMT");
  EXPECT_EQ(f.not_after, "Jan  1 00:00:00 4096 GMT");
  // The empty name is not a SAN.
  EXPECT_EQ(f.names, (std::vector<std::string>{"IP:127.0.0.1", "DNS:localhost", "DNS:lumivane.localhost",
                                               "IP:192.168.1.20", "IP:::1"}));
  EXPECT_EQ(f.signature, "ecdsa-with-SHA256");
  EXPECT_EQ(f.curve, "prime256v1");

  // No names: the application's own .localhost name and localhost.
  auto defaults = write_cert({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(facts(defaults->cert).names, (std::vector<std::string>{"DNS:lumivane.localhost", "DNS:localhost"}));
}

// The folder holds the private key: an existing one made wider by hand is owner-only again,
// whether the pair on disk is kept or a new one written.
TEST_F(Certs, AnExistingFolderOpenToOthersBecomesOwnerOnly) {
  ASSERT_TRUE(ensure_cert({"localhost"}));
  fs::permissions(dir(), fs::perms(0755));
  ASSERT_TRUE(ensure_cert({"localhost"}));
  EXPECT_EQ(mode_of(dir()), 0700u) << "a reused pair";
  fs::remove(dir() / "key.pem");
  fs::permissions(dir(), fs::perms(0755));
  ASSERT_TRUE(ensure_cert({"localhost"}));
  EXPECT_EQ(mode_of(dir()), 0700u) << "a new pair";
}

TEST_F(Certs, APairOnDiskIsReusedWhileItHoldsTogether) {
  auto first = ensure_cert({"localhost"});
  ASSERT_TRUE(first);
  // The names are not compared: another set of names gets the same pair.
  auto again = ensure_cert({"panel.example"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cert, first->cert);
  EXPECT_EQ(again->key, first->key);

  // Only the certificate: a new pair, and key.pem exists again.
  fs::remove(dir() / "key.pem");
  auto fresh = ensure_cert({"localhost"});
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->cert, first->cert);
  EXPECT_EQ(read(dir() / "key.pem"), fresh->key);

  // A certificate beside another pair's key is replaced by a new pair.
  const std::string stranger_key = first->key;
  write(dir() / "key.pem", stranger_key);
  auto mended = ensure_cert({"localhost"});
  ASSERT_TRUE(mended);
  EXPECT_NE(mended->key, stranger_key);
  EXPECT_NE(mended->cert, fresh->cert);

  // regenerate_cert always makes a new pair, also when there is none.
  fs::remove_all(dir());
  auto made = regenerate_cert({"localhost"});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(read(dir() / "cert.pem"), made->cert);
}

TEST_F(Certs, ANameThatCannotBeInACertificateFailsBeforeAnyFile) {
  auto refused = write_cert({"localhost",
                             "b\xC3\xBC"
                             "cher.local"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "invalid certificate name: b\xC3\xBC"
            "cher.local");
  EXPECT_FALSE(fs::exists(dir() / "cert.pem"));
  EXPECT_FALSE(fs::exists(dir() / "key.pem"));
  EXPECT_FALSE(write_cert({"two words"}));
}

class Trust : public Certs {
 protected:
  void SetUp() override {
    fs::create_directories(bin);
    path.emplace("PATH", bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""));
  }
  // A fake certutil that logs its arguments, writes `err` to its standard error and exits
  // with `status`.
  void fake_tool(int status, const std::string& err = "") {
    write(bin / "certutil", "#!/bin/sh\necho \"$@\" >> " + (tmp.path() / "calls").string() + "\nprintf '" + err +
                                "' >&2\nexit " + std::to_string(status) + "\n");
    ::chmod((bin / "certutil").c_str(), 0755);
  }
  std::string calls() { return read(tmp.path() / "calls"); }

  fs::path bin = tmp.path() / "bin";
  std::optional<ScopedEnv> path;
};

TEST_F(Trust, NoCertificateNoTool) {
  fake_tool(0);
  auto r = trust_cert();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Certificate not found");
  EXPECT_EQ(calls(), "");
}

TEST_F(Trust, TheCertificateGoesIntoTheUsersNssDatabase) {
  ASSERT_TRUE(write_cert({"localhost"}));
  fake_tool(0);
  ASSERT_TRUE(trust_cert());
  const std::string db = (tmp.path() / "home" / ".pki" / "nssdb").string();
  EXPECT_EQ(calls(), "-N -d sql:" + db + " --empty-password\n-A -d sql:" + db + " -n Lumivane -t P,, -i " +
                         (dir() / "cert.pem").string() + "\n");
  EXPECT_EQ(mode_of(db), 0700u);
  // The database exists now: only the certificate is added.
  fs::remove(tmp.path() / "calls");
  ASSERT_TRUE(trust_cert());
  EXPECT_EQ(calls().rfind("-A ", 0), 0u);
}

TEST_F(Trust, AFailingToolGivesItsTrimmedErrorAMissingOneItsStartError) {
  ASSERT_TRUE(write_cert({"localhost"}));
  fs::create_directories(tmp.path() / "home" / ".pki" / "nssdb");
  fake_tool(1, "  denied\\n");
  auto r = trust_cert();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "denied");

  fs::remove(bin / "certutil");
  ScopedEnv only_bin("PATH", bin.string());
  r = trust_cert();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
}

}  // namespace
}  // namespace lumivane::tls
