#include "registers.h"

#include "request_log.h"

namespace romsim {
namespace {

constexpr uint32_t CHIP_WORD_ADDRESS = 0x40001000;
constexpr uint32_t EFUSE_BASE = 0x3FF00050;
constexpr uint32_t EFUSE_WORDS = 4;

// The ROM loader runs the CPU and UART0 at 52 MHz (a 26 MHz crystal doubled).
constexpr uint32_t UART_CLOCK = 52000000;
constexpr uint32_t UART0_CLKDIV = 0x60000014;
constexpr uint32_t CLKDIV_MASK = 0xFFFFF;
constexpr uint32_t DEFAULT_RATE = 115200;

constexpr uint32_t SPI0_BASE = 0x60000200;
constexpr uint32_t SPI_CMD = 0x00;
constexpr uint32_t SPI_ADDR = 0x04;
constexpr uint32_t SPI_CTRL = 0x08;
constexpr uint32_t SPI_RD_STATUS = 0x10;
constexpr uint32_t SPI_USER = 0x1C;
constexpr uint32_t SPI_USER1 = 0x20;
constexpr uint32_t SPI_USER2 = 0x24;
constexpr uint32_t SPI_W0 = 0x40;
constexpr uint32_t SPI_W_COUNT = 16;

// SPI_CMD bits: a command runs when its bit is written and the bit clears when it is done.
constexpr uint32_t CMD_RDID = 1u << 28;
constexpr uint32_t CMD_RDSR = 1u << 27;
constexpr uint32_t CMD_USR = 1u << 18;
// SPI_USER: the phases of a user command.
constexpr uint32_t USER_COMMAND = 1u << 31;
constexpr uint32_t USER_ADDR = 1u << 30;
constexpr uint32_t USER_MISO = 1u << 28;
constexpr uint32_t USER_MOSI = 1u << 27;
// SPI_USER1: data lengths in bits, less one: MISO in bits 8-16, MOSI in bits 17-25.
constexpr uint32_t USER1_MISO_SHIFT = 8;
constexpr uint32_t USER1_BITLEN_MASK = 0x1FF;
// SPI_USER2: the command's length in bits less one (bits 28-31) and its value (bits 0-15).
constexpr uint32_t USER2_BITLEN_SHIFT = 28;

// What the loader leaves in USER1: a 24-bit MISO phase, the length of a JEDEC ID.
constexpr uint32_t LOADER_USER1 = 23u << USER1_MISO_SHIFT;

constexpr uint8_t FLASH_READ_ID = 0x9F;
constexpr uint8_t FLASH_READ_STATUS = 0x05;

struct spi_state {
  uint32_t addr = 0;
  uint32_t ctrl = 0;
  uint32_t rd_status = 0;
  uint32_t user = 0;
  uint32_t user1 = LOADER_USER1;
  uint32_t user2 = 0;
  uint32_t w[SPI_W_COUNT] = {};
};

struct registers_state {
  registers_config config;
  uint32_t clkdiv = 0;
  spi_state spi;
  uint32_t flash_status = 0;  // no write in progress, write enable latch clear
};

registers_state state;

uint32_t divider_for(uint32_t rate) {
  if (rate == 0) rate = DEFAULT_RATE;
  return ((UART_CLOCK + rate / 2) / rate) & CLKDIV_MASK;
}

void log_unmodelled(uint32_t address, const char* access) {
  request_log_event("unmodelled_register", {field("address", address), field_text("access", access)});
}

// Puts count bytes into W0.. as the controller does: the first byte in bits 0-7 of W0.
void fill_w(const uint8_t* bytes, uint32_t count) {
  for (uint32_t i = 0; i < count && i / 4 < SPI_W_COUNT; ++i) {
    uint32_t& word = state.spi.w[i / 4];
    const uint32_t shift = 8 * (i % 4);
    word = (word & ~(0xFFu << shift)) | (uint32_t{bytes[i]} << shift);
  }
}

// The bytes the flash chip sends after a command: the JEDEC ID and then zeros, or the status.
void flash_answer(uint8_t command, uint8_t* out, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) out[i] = 0;
  if (command == FLASH_READ_ID) {
    for (uint32_t i = 0; i < 3 && i < count; ++i) {
      out[i] = static_cast<uint8_t>(state.config.jedec_id >> (8 * i));
    }
  } else if (command == FLASH_READ_STATUS) {
    if (count > 0) out[0] = static_cast<uint8_t>(state.flash_status);
  }
}

// A user command: a command phase, then optionally address, data out and data in. Only the
// reads of the ID and the status are modelled; anything else is logged and leaves W0.. alone.
void run_user_command() {
  const spi_state& spi = state.spi;
  const uint32_t command_bits = (spi.user2 >> USER2_BITLEN_SHIFT) + 1;
  const uint8_t command = static_cast<uint8_t>(spi.user2 & 0xFF);
  const bool known = (spi.user & USER_COMMAND) != 0 && command_bits == 8 && (spi.user & USER_ADDR) == 0 &&
                     (spi.user & USER_MOSI) == 0 &&
                     (command == FLASH_READ_ID || command == FLASH_READ_STATUS);
  if (!known) {
    request_log_event("unmodelled_spi_command",
                      {field("user", spi.user), field("user1", spi.user1), field("user2", spi.user2)});
    return;
  }
  if ((spi.user & USER_MISO) == 0) return;
  const uint32_t bits = ((spi.user1 >> USER1_MISO_SHIFT) & USER1_BITLEN_MASK) + 1;
  uint8_t bytes[SPI_W_COUNT * 4];
  const uint32_t count = (bits + 7) / 8;  // a partial last byte counts as a whole one
  flash_answer(command, bytes, count);
  fill_w(bytes, count);
}

void write_spi_cmd(uint32_t value) {
  uint32_t rest = value;
  if ((value & CMD_RDID) != 0) {
    state.spi.w[0] = state.config.jedec_id & 0xFFFFFF;
    rest &= ~CMD_RDID;
  }
  if ((value & CMD_RDSR) != 0) {
    state.spi.rd_status = state.flash_status;
    rest &= ~CMD_RDSR;
  }
  if ((value & CMD_USR) != 0) {
    run_user_command();
    rest &= ~CMD_USR;
  }
  if (rest != 0) request_log_event("unmodelled_spi_command", {field("cmd", rest)});
}

// The storage of a SPI0 register, or nullptr for CMD (which reads 0: every command is done by
// the time the write that started it is answered) and for offsets that are not modelled.
uint32_t* spi_register(uint32_t offset) {
  spi_state& spi = state.spi;
  switch (offset) {
    case SPI_ADDR:
      return &spi.addr;
    case SPI_CTRL:
      return &spi.ctrl;
    case SPI_RD_STATUS:
      return &spi.rd_status;
    case SPI_USER:
      return &spi.user;
    case SPI_USER1:
      return &spi.user1;
    case SPI_USER2:
      return &spi.user2;
    default:
      break;
  }
  if (offset >= SPI_W0 && offset < SPI_W0 + 4 * SPI_W_COUNT && offset % 4 == 0) {
    return &spi.w[(offset - SPI_W0) / 4];
  }
  return nullptr;
}

bool is_spi0(uint32_t address) { return address - SPI0_BASE < 0x100; }

}  // namespace

void registers_init(const registers_config& config) {
  state = registers_state{};
  state.config = config;
  state.clkdiv = divider_for(DEFAULT_RATE);
}

void registers_reset() {
  state.spi = spi_state{};
  state.flash_status = 0;
}

void registers_autobaud(uint32_t rate) { state.clkdiv = divider_for(rate); }

uint32_t registers_read(uint32_t address) {
  if (address == CHIP_WORD_ADDRESS) return state.config.chip_word;
  if (address - EFUSE_BASE < 4 * EFUSE_WORDS && address % 4 == 0) {
    return state.config.efuse[(address - EFUSE_BASE) / 4];
  }
  if (address == UART0_CLKDIV) return state.clkdiv;
  if (address == SPI0_BASE + SPI_CMD) return 0;
  if (is_spi0(address)) {
    if (const uint32_t* r = spi_register(address - SPI0_BASE)) return *r;
  }
  log_unmodelled(address, "read");
  return 0;
}

void registers_write(uint32_t address, uint32_t value, uint32_t mask) {
  const auto merge = [&](uint32_t old) { return (old & ~mask) | (value & mask); };
  if (address == UART0_CLKDIV) {
    // The divider is kept and reads back; the line itself stays at the host's rate.
    state.clkdiv = merge(state.clkdiv) & CLKDIV_MASK;
    request_log_event("clkdiv_written", {field("divider", state.clkdiv)});
    return;
  }
  if (address == SPI0_BASE + SPI_CMD) {
    write_spi_cmd(merge(0));
    return;
  }
  if (is_spi0(address)) {
    if (uint32_t* r = spi_register(address - SPI0_BASE)) {
      *r = merge(*r);
      return;
    }
  }
  log_unmodelled(address, "write");
}

uint32_t registers_jedec_id(uint32_t flash_size) {
  uint32_t capacity = 0;
  while (capacity < 31 && (1u << capacity) < flash_size) ++capacity;
  return (capacity << 16) | (0x40u << 8) | 0x5Eu;
}

}  // namespace romsim
