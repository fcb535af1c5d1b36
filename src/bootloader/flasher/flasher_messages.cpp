// The flasher's command names and error texts, one table each.
#include "bootloader/flasher/flasher_messages.h"

#include <cstddef>

#include "flasher/protocol.h"

namespace {

struct named_code {
  uint8_t code;
  const char* text;
};

constexpr named_code COMMANDS[] = {
    {FLASHER_ANNOUNCE, "FLASHER_ANNOUNCE"},     {FLASHER_SET_BAUD, "FLASHER_SET_BAUD"},
    {FLASHER_ERASE, "FLASHER_ERASE"},           {FLASHER_WRITE_BEGIN, "FLASHER_WRITE_BEGIN"},
    {FLASHER_WRITE_DATA, "FLASHER_WRITE_DATA"}, {FLASHER_WRITE_END, "FLASHER_WRITE_END"},
    {FLASHER_MD5, "FLASHER_MD5"},               {FLASHER_READ, "FLASHER_READ"},
    {FLASHER_READ_DONE, "FLASHER_READ_DONE"},   {FLASHER_FLASH_ID, "FLASHER_FLASH_ID"},
    {FLASHER_REBOOT, "FLASHER_REBOOT"},
};

constexpr named_code ERRORS[] = {
    {FLASHER_ERROR_NONE, "no error given"},
    {FLASHER_ERROR_CHECKSUM, "the request's CRC-32 does not match its payload"},
    {FLASHER_ERROR_LENGTH, "the payload length is wrong for the command"},
    {FLASHER_ERROR_COMMAND, "unknown command"},
    {FLASHER_ERROR_SEQUENCE, "a data packet out of order"},
    {FLASHER_ERROR_INFLATE, "the compressed data is malformed"},
    {FLASHER_ERROR_SIZE, "the inflated bytes disagree with the size"},
    {FLASHER_ERROR_ERASE, "the flash did not take a sector erase (its write-enable latch did not set)"},
    {FLASHER_ERROR_PROGRAM, "the flash did not take a page program (its write-enable latch did not set)"},
    {FLASHER_ERROR_READ, "the ROM's SPIRead failed"},
    {FLASHER_ERROR_ALIGNMENT, "an address or size not on a sector, or past 16 MiB"},
    {FLASHER_ERROR_OVERRUN, "the chip's UART lost received bytes"},
    {FLASHER_ERROR_NOT_BEGUN, "no write begun (an earlier packet failed)"},
    {FLASHER_ERROR_FRAME, "a damaged frame"},
    {FLASHER_ERROR_RATE, "the chip's UART cannot run at that rate"},
    {FLASHER_ERROR_SELF_TEST, "the flasher's check of its own inflater, CRC-32 and MD5 failed on this chip"},
    {FLASHER_ERROR_UNLOCK, "the ROM's SPIUnlock failed: the flash's write protection is still on"},
    {FLASHER_ERROR_PARAM_CFG, "the ROM's SPIParamCfg failed: its flash descriptor could not be set"},
    {FLASHER_ERROR_ERASE_BLOCK, "the flash did not take a block erase (its write-enable latch did not set)"},
    {FLASHER_ERROR_NOT_ERASED, "the erase succeeded, but the region does not read back as all 0xFF"},
    {FLASHER_ERROR_FLASH_TIMEOUT, "the flash stayed busy with one erase or program far beyond its datasheet time"},
};

template <size_t N>
const char* look_up(const named_code (&table)[N], uint8_t code, const char* unknown) {
  for (const named_code& entry : table) {
    if (entry.code == code) return entry.text;
  }
  return unknown;
}

}  // namespace

const char* flasher_command_name(uint8_t command) { return look_up(COMMANDS, command, "an unknown command"); }

const char* flasher_error_text(uint8_t error) {
  return look_up(ERRORS, error, "an error code this quarvel does not know");
}
