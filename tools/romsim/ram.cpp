#include "ram.h"

#include <cstring>

namespace romsim {
namespace {

constexpr uint32_t IRAM_START = 0x40100000;
constexpr uint32_t IRAM_SIZE = 0x8000;
constexpr uint32_t DRAM_START = 0x3FFE8000;
constexpr uint32_t DRAM_SIZE = 0x18000;

struct ram_state {
  uint8_t iram[IRAM_SIZE];
  uint8_t dram[DRAM_SIZE];
};

ram_state state;

uint8_t* cell(uint32_t address) {
  if (address - IRAM_START < IRAM_SIZE) return &state.iram[address - IRAM_START];
  if (address - DRAM_START < DRAM_SIZE) return &state.dram[address - DRAM_START];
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
