/*
 * Reads minisign public keys and signatures and checks Ed25519 signatures with OpenSSL. The Base64
 * entry points unwrap a whole file text and pass it to the file parsers, which split it into lines
 * and decode the fixed-size records. Parsing proves nothing by itself: a Signature counts only
 * after verify succeeds. For a prehashed signature the caller feeds the archive through Blake2b512
 * and passes the digest to verify; otherwise it passes the data itself.
 */
#include "updater/minisign.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "support/text.hpp"

namespace lumivane::updater {

namespace {

// Longest file text we read: the files are a few hundred bytes; a trusted comment is one line.
constexpr std::size_t kMaxFileText = 8192;

// Returns -1 for anything outside the alphabet, "=" included; base64_decode handles valid padding
// before it asks.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The file's lines (split at "\n", a "\r" before it dropped); the last line may lack its end.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text, which must outlive them. A final "\n" adds no empty line:
  // "a\r\nb\n" gives "a" and "b", and empty text gives none.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space is part of the prefix: what follows it is signed, so the cut must be exact to
// the byte.
constexpr std::string_view kTrusted = "trusted comment: ";

bool ed25519_verify(const std::array<unsigned char, 32>& key, const unsigned char* sig, const void* msg,
                    std::size_t len) {
  // sig must point to 64 bytes. The digest argument below is null because Ed25519 hashes
  // internally and takes the whole message in one call.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig, 64, static_cast<const unsigned char*>(msg), len) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  text = support::trim_ascii_space(text);
  // Padding is required: "TWE=" is accepted and "TWE" is not. Empty text passes and decodes to an
  // empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding may stand only in the last two places of the final group. Elsewhere "=" reaches
      // b64_value and is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = b64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits. "TWE=" has the values 19, 22, 4 and 0, so n is 0x4D6100;
    // with one pad only the bytes 4D 61, "Ma", are kept.
    const unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Missing bytes at the end count as zero and their places become "=": the single byte 4D gives
    // 19 and 16, so "TQ==".
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kAlphabet[n & 63] : '=');
  }
  return out;
}

// Runs from the last byte to the first, so the id bytes 01 02 03 04 05 06 07 08 print as
// "0807060504030201".
std::string key_id_text(const KeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // minisign prints the id as a little-endian 64-bit number.
  for (std::size_t i = id.size(); i-- > 0;) {
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 15]);
  }
  return out;
}

support::Result<PublicKey> parse_public_key_file(std::string_view text) {
  if (text.size() > kMaxFileText) return support::fail("public key file is too long");
  const std::vector<std::string_view> lines = lines_of(text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
    return support::fail("public key is not a minisign public key file");
  const std::optional<std::string> raw = base64_decode(lines[1]);
  // The record is 2 bytes of algorithm, 8 of key id and 32 of key, 42 in all. The exact size makes
  // the copies below stay in bounds.
  if (!raw || raw->size() != 42) return support::fail("public key line is not a minisign public key");
  if (raw->compare(0, 2, "Ed") != 0) return support::fail("public key uses an unsupported algorithm");
  PublicKey key;
  std::memcpy(key.id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

support::Result<Signature> parse_signature_file(std::string_view text) {
  if (text.size() > kMaxFileText) return support::fail("signature file is too long");
  const std::vector<std::string_view> lines = lines_of(text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return support::fail("signature is not a minisign signature file");
  const std::optional<std::string> raw = base64_decode(lines[1]);
  // The record is 2 bytes of algorithm, 8 of key id and 64 of signature.
  if (!raw || raw->size() != 74) return support::fail("signature line is not a minisign signature");
  Signature sig;
  // The two tags differ only in case: "ED" signs the BLAKE2b-512 digest of the data, "Ed" the data
  // itself. verify picks its input by this flag.
  if (raw->compare(0, 2, "ED") == 0)
    sig.prehashed = true;
  else if (raw->compare(0, 2, "Ed") == 0)
    sig.prehashed = false;
  else
    return support::fail("signature uses an unsupported algorithm");
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // Copied, since the line is a view into the caller's text. It must stay unchanged, as verify
  // joins it to the signature bytes.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  const std::optional<std::string> global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return support::fail("signature has no valid global signature");
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

support::Result<PublicKey> parse_public_key_base64(std::string_view text) {
  const std::optional<std::string> file = base64_decode(text);
  if (!file) return support::fail("public key is not Base64");
  // The decoded text may go when this returns: the parser copies the key bytes out of it.
  return parse_public_key_file(*file);
}

support::Result<Signature> parse_signature_base64(std::string_view text) {
  const std::optional<std::string> file = base64_decode(text);
  if (!file) return support::fail("signature is not Base64");
  return parse_signature_file(*file);
}

struct Blake2b512::Ctx {
  EVP_MD_CTX* md = nullptr;
};

// Throws when the library does not offer the algorithm, so a constructed object is ready for
// update.
Blake2b512::Blake2b512() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_blake2b512(), nullptr) != 1)
    throw std::runtime_error("BLAKE2b-512 is not available");
}

Blake2b512::~Blake2b512() { EVP_MD_CTX_free(ctx_->md); }

void Blake2b512::update(const void* data, std::size_t size) {
  if (size > 0) EVP_DigestUpdate(ctx_->md, data, size);
}

// Ends the digest: call it once, after the last update.
std::array<unsigned char, 64> Blake2b512::finish() {
  std::array<unsigned char, 64> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, out.data(), &len);
  return out;
}

// Needs only the parsed key and signature, so it can run before any archive is read. Equal ids
// prove nothing; the check serves to name the wrong key clearly.
support::Result<void> check_key_id(const PublicKey& key, const Signature& signature) {
  if (signature.key_id != key.id)
    return support::fail("signature was made with another key (key id " + key_id_text(signature.key_id) +
                         ", expected " + key_id_text(key.id) + ")");
  return {};
}

support::Result<void> verify(const PublicKey& key, const Signature& signature,
                             const std::array<unsigned char, 64>& digest, std::string_view data) {
  if (auto same = check_key_id(key, signature); !same) return same;
  // The global signature covers the 64 signature bytes followed by the trusted comment, which ties
  // the comment to this very signature.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global += signature.trusted_comment;
  if (!ed25519_verify(key.key, signature.global_signature.data(), global.data(), global.size()))
    return support::fail("signature's trusted comment does not verify");
  // Only one of digest and data is looked at, chosen by prehashed, so the caller must supply the
  // matching one.
  const bool ok = signature.prehashed
                      ? ed25519_verify(key.key, signature.signature.data(), digest.data(), digest.size())
                      : ed25519_verify(key.key, signature.signature.data(), data.data(), data.size());
  if (!ok) return support::fail("signature does not verify: the archive is not the one that was signed");
  return {};
}

}  // namespace lumivane::updater
