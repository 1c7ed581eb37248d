#pragma once
// minisign public keys and signatures, and their verification with OpenSSL's Ed25519 and
// BLAKE2b-512.
//
// A public-key file is an "untrusted comment:" line and a key line, the Base64 of "Ed", the
// 8-byte key id and the 32-byte Ed25519 key. A signature file is an "untrusted comment:"
// line, a signature line (the Base64 of the algorithm, "ED" for a signature over the file's
// BLAKE2b-512 hash or "Ed" for one over the file itself, the key id and the 64-byte
// signature), a "trusted comment:" line and the global signature line: Ed25519 over the
// signature and the trusted comment's text, so that the comment cannot be changed either.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace lumivane::updater {

// Strict standard Base64 (with padding); surrounding ASCII white space is ignored. None
// when the text is not Base64.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

using KeyId = std::array<unsigned char, 8>;

// The key id as minisign prints it: 16 upper-case hex digits.
std::string key_id_text(const KeyId& id);

struct PublicKey {
  KeyId id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED": over the BLAKE2b-512 hash; "Ed": over the file itself
  KeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// `text`: the contents of a minisign public-key file, or of a signature file.
support::Result<PublicKey> parse_public_key_file(std::string_view text);
support::Result<Signature> parse_signature_file(std::string_view text);
// The same, from the Base64 of such a file (the updater configuration's and the release
// description's form).
support::Result<PublicKey> parse_public_key_base64(std::string_view text);
support::Result<Signature> parse_signature_base64(std::string_view text);

// BLAKE2b-512 over data given piece by piece.
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;

  void update(const void* data, std::size_t size);
  std::array<unsigned char, 64> finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// Whether `signature` was made with `key` (their key ids are equal); the error names both ids.
support::Result<void> check_key_id(const PublicKey& key, const Signature& signature);

// Whether the data that `signature` covers is what this build accepts from `key`: the key
// ids are equal, the global signature covers the signature and the trusted comment, and the
// signature covers the data. For a prehashed signature, `digest` is the data's BLAKE2b-512;
// for the other kind `data` is the data itself (the other argument is not read).
support::Result<void> verify(const PublicKey& key, const Signature& signature,
                             const std::array<unsigned char, 64>& digest, std::string_view data);

}  // namespace lumivane::updater
