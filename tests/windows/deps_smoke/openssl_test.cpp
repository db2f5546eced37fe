/*
 * Compares SHA-256 digests from OpenSSL's EVP interface with known values, after turning the raw
 * bytes into lowercase hex.
 */
#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <string>

#include <gtest/gtest.h>

namespace {

std::string Sha256Hex(const std::string& input) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr), 1);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so byte 0xba gives "ba"; the 32 digest bytes make 64 characters.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

TEST(OpenSsl, Sha256OfKnownInputs) {
  EXPECT_STREQ(OPENSSL_VERSION_STR, "3.0.22");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
