/* The flasher in the RAM the ROM leaves free: code and literal pools in instruction RAM (which
 * takes only aligned 32-bit loads and stores), everything else in data RAM below the ROM's own
 * data at 0x3FFFC000. The literal pools come before the code, as l32r reaches only backwards. */
ENTRY(flasher_entry)
INCLUDE rom.ld

MEMORY {
  iram (rx) : ORIGIN = 0x40100000, LENGTH = 0x8000
  dram (rw) : ORIGIN = 0x3FFE8000, LENGTH = 0x14000
}

SECTIONS {
  .text : ALIGN(4) {
    *(.literal .literal.* .entry.literal)
    *(.entry.text)
    *(.text .text.*)
    . = ALIGN(4);
  } > iram

  .data : ALIGN(4) {
    KEEP(*(.driver_pointer))
    *(.rodata .rodata.*)
    *(.data .data.*)
    . = ALIGN(4);
  } > dram

  .bss (NOLOAD) : ALIGN(16) {
    _bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(16);
    _stack_bottom = .;
    . += 0x1000;
    _stack_top = .;
    _bss_end = .;
  } > dram

  /DISCARD/ : { *(.comment) *(.note .note.*) *(.xtensa.info) *(.xt.prop .xt.prop.* .xt.lit .xt.lit.*) }
}

ASSERT(flasher_driver_in_use == 0x3FFE8000, "the driver pointer must be the first word of data RAM")
