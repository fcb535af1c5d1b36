// What a crash dump means, as lines of the monitor's own: the exception cause, and for each code
// address of the dump (epc1, excvaddr when it is one, the stack's words) the function and offset
// from the ELF file's symbol table and the source file and line from its DWARF line table.
#pragma once

#include <cstddef>

#include "monitor/crash_dump.h"

// Every line the monitor adds to the chip's output starts with this, so that a reader (or grep)
// can tell them from the chip's own.
constexpr char EXPLAIN_MARK[] = "[quarvel] ";

// Receives one line, without the mark and without a line end.
using explain_sink = void (*)(void* context, const char* line);

// Explains the dump through sink, with the ELF object that is open (elf.h), or says in one line
// that an ELF file would explain it when none is open.
void explain_dump(const crash_dump& dump, explain_sink sink, void* context);

// Forgets the debug sections read for the last object; the next dump reads them again.
void explain_reset();
