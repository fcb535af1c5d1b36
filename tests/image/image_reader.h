// Takes a written firmware image apart again, independently of the writer: header, segments,
// zero fill and checksum, with every bound checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.h"

struct parsed_segment {
  uint32_t address = 0;
  std::string data;
};

struct parsed_image {
  std::string error;  // empty when the image is well formed
  uint8_t flash_mode = 0;
  uint8_t flash_size_freq = 0;
  uint32_t entry = 0;
  std::vector<parsed_segment> segments;
  size_t length = 0;  // from the image's first header byte through its checksum
  uint8_t checksum = 0;
};

// The image that starts at offset in file.
inline parsed_image parse_image(const std::string& file, size_t offset) {
  parsed_image image;
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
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
  size_t at = offset + 8;
  uint8_t checksum = 0xEF;
  for (unsigned i = 0; i < header[1]; ++i) {
    if (file.size() - at < 8) {
      image.error = "segment header " + std::to_string(i) + " cut off";
      return image;
    }
    parsed_segment segment;
    segment.address = get_u32le(bytes + at);
    const uint32_t size = get_u32le(bytes + at + 4);
    at += 8;
    if (file.size() - at < size) {
      image.error = "segment data " + std::to_string(i) + " cut off";
      return image;
    }
    segment.data = file.substr(at, size);
    for (char c : segment.data) checksum = static_cast<uint8_t>(checksum ^ static_cast<uint8_t>(c));
    at += size;
    image.segments.push_back(segment);
  }
  // Zero fill up to the last byte of the next multiple of 16 above the header and segments.
  const size_t content = at - offset;
  image.length = (content / 16 + 1) * 16;
  if (file.size() - offset < image.length) {
    image.error = "fill or checksum cut off";
    return image;
  }
  for (size_t k = at; k < offset + image.length - 1; ++k) {
    if (bytes[k] != 0) {
      image.error = "non-zero fill at " + std::to_string(k);
      return image;
    }
  }
  image.checksum = bytes[offset + image.length - 1];
  if (image.checksum != checksum) image.error = "checksum mismatch";
  return image;
}
