// The Xtensa exception causes (the EXCCAUSE register's values) that the chip's exception
// handler prints in its crash dumps, with what each means for a program on this chip.
#pragma once

#include <cstdint>

struct exception_cause {
  const char* name;     // as the SDK prints it, e.g. "LoadProhibitedCause"; nullptr: reserved
  const char* meaning;  // one sentence, lower case, no final stop
};

// Causes 0 to 29; a reserved or unknown cause gives {nullptr, nullptr}.
exception_cause exception_cause_of(uint32_t cause);

// True for the causes after which the chip has stored the faulting data address in excvaddr.
bool exception_cause_sets_excvaddr(uint32_t cause);
