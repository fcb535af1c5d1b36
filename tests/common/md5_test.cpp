#include "common/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string hex_of(const uint8_t* data, size_t size) {
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(data, size, digest);
  char text[2 * MD5_DIGEST_SIZE + 1];
  md5_hex(digest, text);
  return text;
}

std::string hex_of(const std::string& text) {
  return hex_of(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The test suite of the MD5 definition, plus lengths on each side of the padding boundaries
// (55 and 56 bytes need one and two final blocks), digests from md5sum.
TEST(Md5, KnownDigests) {
  struct known {
    std::string text;
    const char* digest;
  };
  const known cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(55, 'x'), "04364420e25c512fd958a70738aa8f72"},
      {std::string(56, 'x'), "668a72d5ba17f08e62dabcafad6db14b"},
      {std::string(64, 'x'), "c1bb4f81d892b2d57947682aeb252456"},
  };
  for (const known& c : cases) EXPECT_EQ(hex_of(c.text), c.digest) << c.text.size() << " bytes";
}

// Pieces of every size give the digest of the whole.
TEST(Md5, PiecesGiveTheDigestOfTheWhole) {
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  const std::string whole = hex_of(data.data(), data.size());
  for (size_t piece : {1u, 3u, 63u, 64u, 65u, 200u}) {
    md5_context context;
    md5_init(context);
    for (size_t at = 0; at < data.size(); at += piece) {
      md5_update(context, data.data() + at, at + piece < data.size() ? piece : data.size() - at);
    }
    uint8_t digest[MD5_DIGEST_SIZE];
    md5_final(context, digest);
    char text[2 * MD5_DIGEST_SIZE + 1];
    md5_hex(digest, text);
    EXPECT_EQ(text, whole) << "pieces of " << piece;
  }
}

}  // namespace
