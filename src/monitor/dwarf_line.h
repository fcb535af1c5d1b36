// Source file and line of code addresses, from the DWARF line table (.debug_line) of a linked
// firmware: the line programs of DWARF versions 2 to 5, as the ESP8266 cross compiler emits them.
// Pure functions over the section bytes; nothing is read past the end of a section.
#pragma once

#include <cstddef>
#include <cstdint>

// The sections a line table refers to; a section that the object lacks is {nullptr, 0}.
struct dwarf_sections {
  const uint8_t* line = nullptr;  // .debug_line
  size_t line_size = 0;
  const uint8_t* line_str = nullptr;  // .debug_line_str (DWARF 5 names by offset)
  size_t line_str_size = 0;
  const uint8_t* str = nullptr;  // .debug_str
  size_t str_size = 0;
};

// Where one address comes from: the directory and the file name as the table gives them (each
// NUL-terminated inside the sections, or nullptr) and the line, 1 and up; found is false when no
// row of any line program covers the address.
struct dwarf_location {
  bool found = false;
  const char* directory = nullptr;  // nullptr: the compilation's own directory, not recorded here
  const char* file = nullptr;
  uint32_t line = 0;
};

// Looks up count addresses in one pass over every line program: locations[i] for addresses[i].
// A unit whose header or program is damaged ends the walk of that unit; the rows read before
// the damage still count. Returns the number of units that could not be read to their end.
size_t dwarf_find_lines(const dwarf_sections& sections, const uint32_t* addresses, size_t count,
                        dwarf_location* locations);

// The path of a location as "dir/file" (the file alone when it is absolute or has no
// directory), with leading "./" taken off, into text of size bytes (always NUL-terminated).
void dwarf_location_path(const dwarf_location& location, char* text, size_t size);
