// Known MD5 digests: the test suite of the MD5 definition, plus lengths on each side of the
// padding boundaries (55 and 56 bytes need one and two final blocks), digests from md5sum. Both
// MD5 implementations (the host's and the flasher's) are checked against this one table, each
// computed on its own.
#pragma once

#include <string>
#include <vector>

struct known_md5 {
  std::string text;
  const char* digest;  // lower-case hexadecimal
};

inline std::vector<known_md5> known_md5_cases() {
  return {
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
}
