// minisign keys and signatures from Debian's minisign, verified with OpenSSL.
#include "updater/minisign.hpp"

#include <gtest/gtest.h>

#include "release_fixture.hpp"

namespace lumivane::updater_testing {
namespace {

using updater::Blake2b512;

// Digest that the tests pass to verify() beside the data itself. The pieces add up for odd and
// empty sizes too: 5 bytes go in as 2 and 3, 0 bytes as 0 and 0.
std::array<unsigned char, 64> blake(std::string_view data) {
  Blake2b512 h;
  // In two pieces: the hash runs over what is given piece by piece.
  h.update(data.data(), data.size() / 2);
  h.update(data.data() + data.size() / 2, data.size() - data.size() / 2);
  return h.finish();
}

// Parses the key, then the signature, then verifies, and returns the error of the first step that
// fails, so a test can match its text. Digest and data both go in because a signature covers one
// or the other, as its `prehashed` tells.
support::Result<void> verify_file(const std::string& pubkey_b64, const std::string& sig_b64, const std::string& data) {
  auto key = updater::parse_public_key_base64(pubkey_b64);
  if (!key) return support::fail(key.error());
  auto sig = updater::parse_signature_base64(sig_b64);
  if (!sig) return support::fail(sig.error());
  return updater::verify(*key, *sig, blake(data), data);
}

TEST(Minisign, Base64RoundTripsAndRefusesMalformedText) {
  // Lengths 0 to 6 meet each remainder of 3, and so texts ending in no, one and two '='. The last
  // string needs its explicit length: it begins with a NUL and would otherwise be empty.
  for (const std::string& s :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)})
    EXPECT_EQ(updater::base64_decode(updater::base64_encode(s)), s);
  EXPECT_EQ(updater::base64_decode(" Zm9v\n"), "foo");
  // In turn: padding missing, padding too many, '=' inside a group (twice), foreign characters,
  // nothing but padding, and a second text after the padding that ended the first.
  for (const char* bad : {"Zm9", "Zm9v=", "Z=9v", "Zm=v", "Zm9v!!!!", "====", "Zg==Zg=="})
    EXPECT_FALSE(updater::base64_decode(bad).has_value()) << bad;
}

TEST(Minisign, VerifiesSignaturesOfBothKindsAndRefusesChangedData) {
  SigningKey key;
  testing::TempDir dir;
  const std::string data = "release archive bytes\n" + std::string(100000, 'x');
  write_file(dir.path() / "a", data);
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "over the file" : "over its hash");
    const std::string sig = key.sign(dir.path() / "a", legacy);
    auto parsed = updater::parse_signature_base64(sig);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_TRUE(verify_file(key.pubkey_base64(), sig, data));
    std::string changed = data;
    // Flips the lowest bit of one byte, 's' to 'r'. The length stays the same, so only the
    // contents can give the change away.
    changed[5] ^= 1;
    auto refused = verify_file(key.pubkey_base64(), sig, changed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "signature does not verify: the archive is not the one that was signed");
  }
}

TEST(Minisign, RefusesAnotherKeyAndAChangedTrustedComment) {
  SigningKey key;
  SigningKey other;
  testing::TempDir dir;
  write_file(dir.path() / "a", "data");
  const std::string sig = other.sign(dir.path() / "a");
  auto refused = verify_file(key.pubkey_base64(), sig, "data");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("signature was made with another key"), std::string::npos) << refused.error();

  // The same key id with another key's bytes: the ids match, the signature does not.
  auto pub = updater::parse_public_key_base64(key.pubkey_base64());
  auto other_pub = updater::parse_public_key_base64(other.pubkey_base64());
  auto parsed = updater::parse_signature_base64(sig);
  ASSERT_TRUE(pub && other_pub && parsed);
  pub->id = other_pub->id;
  EXPECT_FALSE(updater::verify(*pub, *parsed, blake("data"), "data"));

  // The trusted comment is covered by the global signature.
  parsed->trusted_comment += " changed";
  // Checked with the real signer's key, so that the signature over the data holds and the comment
  // is the sole cause of the refusal.
  auto comment = updater::verify(*other_pub, *parsed, blake("data"), "data");
  ASSERT_FALSE(comment);
  EXPECT_EQ(comment.error(), "signature's trusted comment does not verify");
}

TEST(Minisign, RefusesFilesOfTheWrongShape) {
  SigningKey key;
  const std::string pub = read_file(key.pub());
  // A minisign public key has 42 bytes (2 of algorithm, 8 of key id, 32 of key), so the 'A' case
  // passes on length and fails on its algorithm, "AA".
  const std::pair<std::string, std::string> keys[] = {
      {"", "public key is not a minisign public key file"},
      {"RWQ\n", "public key is not a minisign public key file"},
      {"untrusted comment: x\nnot base64\n", "public key line is not a minisign public key"},
      {"untrusted comment: x\n" + updater::base64_encode(std::string(42, 'A')) + "\n",
       "public key uses an unsupported algorithm"},
      {std::string(9000, 'a'), "public key file is too long"},
  };
  for (const auto& [text, error] : keys) {
    auto parsed = updater::parse_public_key_file(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), error);
  }
  EXPECT_TRUE(updater::parse_public_key_file(pub));
  EXPECT_EQ(updater::parse_public_key_base64("%%%").error(), "public key is not Base64");
  // A public key file is good Base64 once encoded, so the refusal comes from its shape and not
  // from the decoding.
  EXPECT_EQ(updater::parse_signature_base64(updater::base64_encode(pub)).error(),
            "signature is not a minisign signature file");
}

}  // namespace
}  // namespace lumivane::updater_testing
