#include "ram.h"

#include <cstring>

namespace romsim {
namespace {

constexpr uint32_t kIramStart = 0x40100000;
constexpr uint32_t kIramSize = 0x8000;
constexpr uint32_t kDramStart = 0x3FFE8000;
constexpr uint32_t kDramSize = 0x18000;

struct ram_state {
  uint8_t iram[kIramSize];
  uint8_t dram[kDramSize];
};

ram_state state;

uint8_t* cell(uint32_t address) {
  if (address - kIramStart < kIramSize) return &state.iram[address - kIramStart];
  if (address - kDramStart < kDramSize) return &state.dram[address - kDramStart];
  return nullptr;
}

}  // namespace

void ram_init() {
  memset(state.iram, 0, sizeof state.iram);
  memset(state.dram, 0, sizeof state.dram);
}

bool ram_write(uint32_t address, const uint8_t* data, size_t count) {
  bool all_kept = true;
  for (size_t i = 0; i < count; ++i) {
    uint8_t* p = cell(address + static_cast<uint32_t>(i));
    if (p == nullptr) {
      all_kept = false;
    } else {
      *p = data[i];
    }
  }
  return all_kept;
}

bool ram_holds(uint32_t address, const uint8_t* data, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = cell(address + static_cast<uint32_t>(i));
    if (p == nullptr || *p != data[i]) return false;
  }
  return true;
}

}  // namespace romsim
