// The names of the flasher's commands and the meanings of its error codes (flasher/protocol.h),
// as messages show them.
#pragma once

#include <cstdint>

// "FLASHER_WRITE_DATA" and the like; "an unknown command" for a code the protocol does not have.
const char* flasher_command_name(uint8_t command);
// What an error code of a refusal means, for the user.
const char* flasher_error_text(uint8_t error);
