/*
 * Carries out loader operations as request and response pairs over a borrowed line. The register,
 * memory and sync methods all go through command; the chip, MAC and flash ID queries are built
 * from register accesses. A missing answer ends an operation early, as an empty optional, false or
 * a short text.
 */
#include "tests/romsim/loader_client.h"

#include <cstdio>

#include "tests/support/test_data.h"

namespace loader {

std::optional<reply> client::command(uint8_t op, const bytes& payload, uint32_t checksum, double timeout_s) {
  if (!line_.send(op, payload, checksum)) return std::nullopt;
  // One deadline covers the whole exchange, so skipped answers use up the time instead of renewing
  // it.
  const double deadline = monotonic_seconds() + timeout_s;
  for (;;) {
    const double left = deadline - monotonic_seconds();
    if (left <= 0) return std::nullopt;
    const std::optional<answer> a = line_.receive(left);
    if (!a) return std::nullopt;
    if (a->direction != 1 || a->command != op) continue;
    reply r;
    r.value = a->value;
    // The status pair is the last two bytes; a shorter body leaves both at 0xFF, which ok()
    // reports as failure.
    if (a->body.size() >= 2) {
      r.status = a->body[a->body.size() - 2];
      r.error = a->body[a->body.size() - 1];
    }
    return r;
  }
}

bool client::sync() {
  bytes payload = {0x07, 0x07, 0x12, 0x20};
  payload.resize(36, 0x55);
  const std::optional<reply> r = command(SYNC, payload);
  // Drops the further SYNC answers, so that they cannot be taken for the answer to a later SYNC.
  line_.receive_all(0.1);
  return r.has_value();
}

std::optional<uint32_t> client::read_reg(uint32_t address) {
  const std::optional<reply> r = command(READ_REG, le_words({address}));
  if (!r || !r->ok()) return std::nullopt;
  return r->value;
}

bool client::write_reg(uint32_t address, uint32_t value, uint32_t mask, uint32_t delay_us) {
  // The chip waits before answering, so the timeout grows with the delay: 200000 us allows 1.2 s.
  const std::optional<reply> r =
      command(WRITE_REG, le_words({address, value, mask, delay_us}), 0, 1 + delay_us / 1e6);
  return r && r->ok();
}

std::string client::detect_chip() {
  const std::optional<uint32_t> magic = read_reg(CHIP_MAGIC_ADDRESS);
  if (!magic) return "no answer";
  if (*magic == ESP8266_MAGIC) return "ESP8266";
  char text[16];
  snprintf(text, sizeof text, "0x%08X", *magic);
  return text;
}

std::string client::read_mac() {
  const std::optional<uint32_t> mac0 = read_reg(EFUSE_MAC0);
  const std::optional<uint32_t> mac1 = read_reg(EFUSE_MAC1);
  const std::optional<uint32_t> mac3 = read_reg(EFUSE_MAC3);
  if (!mac0 || !mac1 || !mac3) return "no answer";
  // The vendor's OUI is in eFuse word 3 when it is set, otherwise chosen by bits 16-23 of word 1.
  uint32_t oui = 0;
  if (*mac3 != 0) {
    oui = *mac3 & 0xFFFFFF;
  } else if (((*mac1 >> 16) & 0xFF) == 0) {
    oui = 0x18FE34;
  } else if (((*mac1 >> 16) & 0xFF) == 1) {
    oui = 0xACD074;
  } else {
    return "unknown OUI";
  }
  char text[24];
  // With word 1 at 0x00013456 and word 0 at 0x12000000, the result is ac:d0:74:34:56:12.
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", oui >> 16, (oui >> 8) & 0xFF, oui & 0xFF, (*mac1 >> 8) & 0xFF,
           *mac1 & 0xFF, (*mac0 >> 24) & 0xFF);
  return text;
}

// Writing SPI_CMD starts the command, so it comes last; the chain stops at the first refused
// write.
std::optional<uint32_t> client::flash_id() {
  // A command phase and a data-in phase; an 8-bit command 0x9F; W0 cleared; start and wait.
  if (!write_reg(SPI_USER, 0x90000000) || !write_reg(SPI_USER2, 0x70000000 | 0x9F) || !write_reg(SPI_W0, 0) ||
      !write_reg(SPI_CMD, SPI_CMD_USR)) {
    return std::nullopt;
  }
  for (int poll = 0; poll < 10; ++poll) {
    const std::optional<uint32_t> cmd = read_reg(SPI_CMD);
    if (!cmd) return std::nullopt;
    if ((*cmd & SPI_CMD_USR) != 0) continue;
    const std::optional<uint32_t> w0 = read_reg(SPI_W0);
    if (!w0) return std::nullopt;
    // The top byte is not part of the ID: 0x16405E has manufacturer 0x5E in its low byte.
    return *w0 & 0xFFFFFF;
  }
  return std::nullopt;
}

bool client::mem_begin(uint32_t size, uint32_t blocks, uint32_t block_size, uint32_t address) {
  const std::optional<reply> r = command(MEM_BEGIN, le_words({size, blocks, block_size, address}));
  return r && r->ok();
}

bool client::mem_block(uint32_t sequence, const bytes& data) {
  // The checksum covers the data alone, not the sequence header that data_payload puts with it.
  const std::optional<reply> r = command(MEM_DATA, data_payload(sequence, data), rom_checksum(data));
  return r && r->ok();
}

// Hands back the whole reply, so a caller can tell silence from a refusal. A stay of 1 keeps the
// loader running; 0 jumps to entry after the answer.
std::optional<reply> client::mem_end(uint32_t stay, uint32_t entry) {
  return command(MEM_END, le_words({stay, entry}));
}

}  // namespace loader
