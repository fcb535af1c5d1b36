/* The test ROM at the chip's ROM addresses: vectors, one jump per ROM entry point, the rest of
 * its code above them; its data and stack in the ROM's own data RAM, below the block the bridge
 * loads its configuration into (TESTROM_CONFIG_ADDRESS). */
ENTRY(testrom_start)

SECTIONS {
  .vector.debug 0x40000010 : { KEEP(*(.vector.debug)) . = ALIGN(4); }
  .vector.nmi 0x40000020 : { KEEP(*(.vector.nmi)) . = ALIGN(4); }
  .vector.kernel 0x40000030 : { KEEP(*(.vector.kernel)) . = ALIGN(4); }
  .vector.user 0x40000050 : { KEEP(*(.vector.user)) . = ALIGN(4); }
  .vector.double 0x40000070 : { KEEP(*(.vector.double)) . = ALIGN(4); }
  .vector.reset 0x40000080 : { KEEP(*(.vector.reset)) . = ALIGN(4); }

  .rom.ets_delay_us 0x40002ECC : { KEEP(*(.rom.ets_delay_us)) . = ALIGN(4); }
  .rom.ets_wdt_disable 0x400030F0 : { KEEP(*(.rom.ets_wdt_disable)) . = ALIGN(4); }
  .rom.uart_div_modify 0x400039D8 : { KEEP(*(.rom.uart_div_modify)) . = ALIGN(4); }
  .rom.Wait_SPI_Idle 0x4000448C : { KEEP(*(.rom.Wait_SPI_Idle)) . = ALIGN(4); }
  .rom.SPIUnlock 0x40004878 : { KEEP(*(.rom.SPIUnlock)) . = ALIGN(4); }
  .rom.SPIEraseBlock 0x400049B4 : { KEEP(*(.rom.SPIEraseBlock)) . = ALIGN(4); }
  .rom.SPIEraseSector 0x40004A00 : { KEEP(*(.rom.SPIEraseSector)) . = ALIGN(4); }
  .rom.SPIWrite 0x40004A4C : { KEEP(*(.rom.SPIWrite)) . = ALIGN(4); }
  .rom.SPIRead 0x40004B1C : { KEEP(*(.rom.SPIRead)) . = ALIGN(4); }
  .rom.SPIParamCfg 0x40004C2C : { KEEP(*(.rom.SPIParamCfg)) . = ALIGN(4); }
  .rom.__udivsi3 0x4000E21C : { KEEP(*(.rom.__udivsi3)) . = ALIGN(4); }
  .rom.__umodsi3 0x4000E268 : { KEEP(*(.rom.__umodsi3)) . = ALIGN(4); }

  .text 0x40010000 : {
    *(.literal .literal.*)
    *(.text .text.*)
    . = ALIGN(4);
  }

  .data 0x3FFFC000 : {
    *(.rodata .rodata.*)
    *(.data .data.*)
    . = ALIGN(4);
  }
  .bss (NOLOAD) : ALIGN(4) {
    _testrom_bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    _testrom_bss_end = .;
  }
  _testrom_stack_top = 0x3FFFE000;
  ASSERT(_testrom_bss_end <= 0x3FFFD000, "the test ROM's data leaves no room for its stack")

  /DISCARD/ : { *(.comment) *(.note .note.*) *(.xtensa.info) *(.xt.prop .xt.prop.* .xt.lit .xt.lit.*) }
}
