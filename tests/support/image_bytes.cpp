/*
 * Builds firmware images from segments and takes them apart again for checking. Both parsers read
 * their own header, 8 or 24 bytes, and then share one routine that walks the segments and checks
 * the zero fill and checksum. Problems are reported as text in the result's error, which is empty
 * when the image passes. The longer form may also carry a SHA-256 digest after the checksum, which
 * is recomputed and compared.
 */
#include "tests/support/image_bytes.h"

#include <cstring>

#include "common/le_bytes.h"
#include "common/sha256.h"
#include "tests/support/test_data.h"

namespace {

void append_u32(std::string& s, uint32_t value) {
  uint8_t word[4];
  put_u32le(word, value);
  s.append(reinterpret_cast<const char*>(word), sizeof word);
}

// The segments, zero fill and checksum that follow a header, read from at. Returns "" or
// what is wrong; spans name each segment's address, data offset and size.
struct segment_span {
  uint32_t address;
  size_t offset;
  uint32_t size;
};

// Here offset is where the image starts in the file and at where its first segment header is.
// Segments go into spans as they are found, so those before an error remain; length and checksum
// are set only once the segments have been read.
std::string read_body(const std::string& file, size_t offset, size_t at, unsigned count,
                      std::vector<segment_span>& spans, size_t& length, uint8_t& checksum) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
  std::string data;
  for (unsigned i = 0; i < count; ++i) {
    // Since at stays within the file, comparing the remaining bytes cannot wrap, whereas at + size
    // could with a huge size field.
    if (file.size() - at < 8) return "segment header " + std::to_string(i) + " cut off";
    const uint32_t address = get_u32le(bytes + at);
    const uint32_t size = get_u32le(bytes + at + 4);
    at += 8;
    if (file.size() - at < size) return "segment data " + std::to_string(i) + " cut off";
    spans.push_back({address, at, size});
    // The checksum is taken over segment data alone, so the segment headers are left out.
    data.append(file, at, size);
    at += size;
  }
  // Zero fill up to the last byte of the next multiple of 16 above the header and segments.
  length = ((at - offset) / 16 + 1) * 16;
  // 40 bytes of header and segments give a length of 48 with 7 fill bytes; 48 give 64 with 15,
  // because the checksum still needs a byte of its own.
  if (file.size() - offset < length) return "fill or checksum cut off";
  for (size_t k = at; k < offset + length - 1; ++k) {
    if (bytes[k] != 0) return "non-zero fill at " + std::to_string(k);
  }
  checksum = bytes[offset + length - 1];
  return checksum == rom_checksum(data) ? "" : "checksum mismatch";
}

}  // namespace

std::string image_bytes(uint32_t entry, const std::vector<image_segment>& segments, uint8_t mode, uint8_t size_freq) {
  // The segment count is a single byte, so at most 255 segments can be represented.
  std::string s = {'\xE9', static_cast<char>(segments.size()), static_cast<char>(mode), static_cast<char>(size_freq)};
  append_u32(s, entry);
  std::string data;
  for (const image_segment& segment : segments) {
    append_u32(s, segment.address);
    append_u32(s, static_cast<uint32_t>(segment.data.size()));
    s += segment.data;
    data += segment.data;
  }
  while (s.size() % 16 != 15) s.push_back('\0');
  // The padding stops one short of a multiple of 16 and the checksum completes it: one 4-byte
  // segment makes 8 + 8 + 4 = 20 bytes, padded to 31 and finished at 32.
  s.push_back(static_cast<char>(rom_checksum(data)));
  return s;
}

parsed_image parse_image(const std::string& file, size_t offset) {
  parsed_image image;
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
  // The first test guards the second: with offset beyond the end, the unsigned subtraction would
  // wrap to a large value.
  if (offset > file.size() || file.size() - offset < 8) {
    image.error = "no room for the image header";
    return image;
  }
  const uint8_t* header = bytes + offset;
  if (header[0] != 0xE9) {
    image.error = "wrong magic";
    return image;
  }
  image.flash_mode = header[2];
  image.flash_size_freq = header[3];
  image.entry = get_u32le(header + 4);
  std::vector<segment_span> spans;
  image.error = read_body(file, offset, offset + 8, header[1], spans, image.length, image.checksum);
  // Runs even after an error, so a test can still look at the segments read before it.
  for (const segment_span& span : spans) image.segments.push_back({span.address, file.substr(span.offset, span.size)});
  return image;
}

parsed_app_image parse_app_image(const std::string& file, size_t offset) {
  parsed_app_image image;
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
  if (offset > file.size() || file.size() - offset < 24) {
    image.error = "no room for the header";
    return image;
  }
  const uint8_t* h = bytes + offset;
  // Copied before the magic check, so the raw header is available for a rejected image too.
  std::memcpy(image.header, h, 24);
  if (h[0] != 0xE9) {
    image.error = "wrong magic";
    return image;
  }
  image.flash_mode = h[2];
  image.flash_size_freq = h[3];
  image.entry = get_u32le(h + 4);
  image.wp_pin = h[8];
  std::memcpy(image.pin_drive, h + 9, 3);
  image.chip_id = get_u16le(h + 12);
  image.min_rev_legacy = h[14];
  image.min_rev = get_u16le(h + 15);
  image.max_rev = get_u16le(h + 17);
  for (unsigned k = 19; k < 23; ++k) {
    // A later finding replaces an earlier one: with bytes 20 and 22 both set, the error names 22,
    // and a bad hash flag overrides either.
    if (h[k] != 0) image.error = "reserved byte " + std::to_string(k) + " not 0";
  }
  if (h[23] > 1) image.error = "hash flag neither 0 nor 1";
  image.hash_appended = h[23] == 1;
  if (!image.error.empty()) return image;
  std::vector<segment_span> spans;
  image.error = read_body(file, offset, offset + 24, h[1], spans, image.length, image.checksum);
  for (const segment_span& span : spans) {
    image.segments.push_back({span.address, file.substr(span.offset, span.size), span.offset});
  }
  if (!image.error.empty()) return image;
  if (image.hash_appended) {
    // The subtraction cannot wrap, because read_body has already confirmed that length bytes are
    // present from offset.
    if (file.size() - offset - image.length < SHA256_DIGEST_SIZE) {
      image.error = "digest cut off";
      return image;
    }
    uint8_t digest[SHA256_DIGEST_SIZE];
    // The digest covers everything from the header through the checksum byte, so a change to any
    // header field invalidates it.
    sha256_digest(bytes + offset, image.length, digest);
    if (std::memcmp(digest, bytes + offset + image.length, sizeof digest) != 0) image.error = "digest mismatch";
  }
  return image;
}
