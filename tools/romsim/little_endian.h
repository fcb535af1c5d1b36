// Little-endian fields of request and response frames and of the flash fill, read and written
// by the simulator's own code rather than the tool's (src/common/le_bytes.h): a mistake in either
// shows as quarvel and the simulated chip disagreeing on the wire, not as a fault both share.
#pragma once

#include <cstddef>
#include <cstdint>

namespace romsim {

// The count bytes at p, least significant first.
inline uint32_t load_le(const uint8_t* p, size_t count) {
  uint32_t value = 0;
  for (size_t i = count; i > 0; --i) value = (value << 8) | p[i - 1];
  return value;
}

// value's low count bytes to p, least significant first.
inline void store_le(uint8_t* p, uint32_t value, size_t count) {
  for (size_t i = 0; i < count; ++i, value >>= 8) p[i] = static_cast<uint8_t>(value & 0xFF);
}

inline uint16_t load_le16(const uint8_t* p) { return static_cast<uint16_t>(load_le(p, 2)); }
inline uint32_t load_le32(const uint8_t* p) { return load_le(p, 4); }
inline void store_le16(uint8_t* p, uint16_t value) { store_le(p, value, 2); }
inline void store_le32(uint8_t* p, uint32_t value) { store_le(p, value, 4); }

}  // namespace romsim
