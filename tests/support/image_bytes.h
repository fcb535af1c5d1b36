// Firmware images as the ROM loads them, built and taken apart again independently of the image
// writer: header, segments, zero fill to one byte below a multiple of 16, and the checksum
// (0xEF combined with every data byte), with every bound checked when reading.
//
//   e9 01 00 00 04 00 10 40 | 00 00 10 40 04 00 00 00 | 01 02 03 04 | 00 ... 00 | eb
//   magic, 1 segment, mode, size/frequency, entry | address, size | data | fill | checksum
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct image_segment {
  uint32_t address = 0;
  std::string data;
};

// The image's bytes.
std::string image_bytes(uint32_t entry, const std::vector<image_segment>& segments, uint8_t mode = 0,
                        uint8_t size_freq = 0);

struct parsed_image {
  std::string error;  // empty when the image is well formed
  uint8_t flash_mode = 0;
  uint8_t flash_size_freq = 0;
  uint32_t entry = 0;
  std::vector<image_segment> segments;
  size_t length = 0;  // from the image's first header byte through its checksum
  uint8_t checksum = 0;
};

// The image that starts at offset in file.
parsed_image parse_image(const std::string& file, size_t offset);

// The ESP32 family's app image, read field by field: the 24-byte header, the segments (each
// with the file offset of its data), zero fill so that the checksum ends a multiple of 16,
// and, when the header says so, the SHA-256 of everything before it.
struct app_image_segment {
  uint32_t address = 0;
  std::string data;
  size_t data_offset = 0;  // in the file
};

struct parsed_app_image {
  std::string error;  // empty when the image is well formed, its checksum and digest right
  uint8_t header[24] = {};
  uint8_t flash_mode = 0;
  uint8_t flash_size_freq = 0;
  uint32_t entry = 0;
  uint8_t wp_pin = 0;
  uint8_t pin_drive[3] = {};
  uint16_t chip_id = 0;
  uint8_t min_rev_legacy = 0;
  uint16_t min_rev = 0;
  uint16_t max_rev = 0;
  bool hash_appended = false;
  std::vector<app_image_segment> segments;
  size_t length = 0;  // from the header through the checksum, without the digest
  uint8_t checksum = 0;
};

parsed_app_image parse_app_image(const std::string& file, size_t offset);
