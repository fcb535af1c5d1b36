/*
 * Checks the one-call digest against known values, then the piecewise md5_init, md5_update and
 * md5_final against the one-call result.
 */
#include "common/md5_digest.h"
#include "tests/support/known_md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string hex_of(const uint8_t* data, size_t size) {
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(data, size, digest);
  // Two hex digits a byte and the closing NUL: 33 characters.
  char text[2 * MD5_DIGEST_SIZE + 1];
  md5_hex(digest, text);
  return text;
}

std::string hex_of(const std::string& text) {
  return hex_of(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The known digests (tests/support/known_md5.h).
TEST(Md5, KnownDigests) {
  for (const known_md5& c : known_md5_cases()) EXPECT_EQ(hex_of(c.text), c.digest) << c.text.size() << " bytes";
}

// Pieces of every size give the digest of the whole.
TEST(Md5, PiecesGiveTheDigestOfTheWhole) {
  std::vector<uint8_t> data(1000);
  // The i >> 8 term keeps the bytes from repeating every 256.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  const std::string whole = hex_of(data.data(), data.size());
  // MD5 works on 64-byte blocks: 63, 64 and 65 end just before, on and just after a block's edge.
  for (size_t piece : {1u, 3u, 63u, 64u, 65u, 200u}) {
    md5_context context;
    md5_init(context);
    for (size_t at = 0; at < data.size(); at += piece) {
      // The last piece may be shorter: for 64, 15 pieces cover 960 bytes and 40 remain.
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
