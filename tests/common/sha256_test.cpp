// SHA-256 against the standard's published vectors, and pieces of every size against the whole.
#include "common/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Writes the high half of each byte first, so 0xe3 becomes "e3", in lower case like the expected
// digests. The array parameter is really a pointer: the caller must supply SHA256_DIGEST_SIZE
// bytes.
std::string hex(const uint8_t digest[SHA256_DIGEST_SIZE]) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < SHA256_DIGEST_SIZE; ++i) {
    text += DIGITS[digest[i] >> 4];
    text += DIGITS[digest[i] & 0xF];
  }
  return text;
}

std::string hex_of(const std::string& text) {
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
  return hex(digest);
}

TEST(Sha256, KnownDigests) {
  const struct {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits into the first block's padding.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The length labels a failure, as one of the texts is a million characters long.
  for (const auto& c : cases) EXPECT_EQ(hex_of(c.text), c.digest) << c.text.size() << " bytes";
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  std::vector<uint8_t> data(1000);
  // i * 7 alone repeats every 256 bytes; adding i >> 8 makes byte 256 a 1 where byte 0 is 0, so
  // swapped or repeated stretches change the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  uint8_t whole[SHA256_DIGEST_SIZE];
  sha256_digest(data.data(), data.size(), whole);
  // The sizes lie around the 64-byte block: just under, equal and just over, with tiny pieces and
  // one spanning several blocks.
  for (size_t piece : {1u, 3u, 55u, 63u, 64u, 65u, 200u}) {
    sha256_context context;
    sha256_init(context);
    for (size_t at = 0; at < data.size(); at += piece) {
      // The last piece is cut to what remains: with pieces of 64, the one at 960 has 40 bytes.
      sha256_update(context, data.data() + at, at + piece < data.size() ? piece : data.size() - at);
    }
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_final(context, digest);
    EXPECT_EQ(hex(digest), hex(whole)) << "pieces of " << piece;
  }
}

}  // namespace
