/* The test ROM at the chip's ROM addresses: vectors, one jump per ROM entry point, the rest of
 * its code above them; its data and stack in the ROM's own data RAM, below the block the bridge
 * loads its configuration into (TESTROM_CONFIG_ADDRESS), the flash descriptor where the ROM
 * keeps its own. */
ENTRY(testrom_start)

SECTIONS {
  .vector.debug 0x40000010 : { KEEP(*(.vector.debug)) . = ALIGN(4); }
  .vector.nmi 0x40000020 : { KEEP(*(.vector.nmi)) . = ALIGN(4); }
  .vector.kernel 0x40000030 : { KEEP(*(.vector.kernel)) . = ALIGN(4); }
  .vector.user 0x40000050 : { KEEP(*(.vector.user)) . = ALIGN(4); }
  .vector.double 0x40000070 : { KEEP(*(.vector.double)) . = ALIGN(4); }
  .vector.reset 0x40000080 : { KEEP(*(.vector.reset)) . = ALIGN(4); }
  .rom.ets_isr_attach 0x40000F88 : { KEEP(*(.rom.ets_isr_attach)) . = ALIGN(4); }
  .rom.ets_isr_mask 0x40000F98 : { KEEP(*(.rom.ets_isr_mask)) . = ALIGN(4); }
  .rom.ets_isr_unmask 0x40000FA8 : { KEEP(*(.rom.ets_isr_unmask)) . = ALIGN(4); }
  .rom.boot_path 0x400010A8 : { KEEP(*(.rom.boot_path)) . = ALIGN(4); }

  .rom.ets_delay_us 0x40002ECC : { KEEP(*(.rom.ets_delay_us)) . = ALIGN(4); }
  .rom.ets_wdt_disable 0x400030F0 : { KEEP(*(.rom.ets_wdt_disable)) . = ALIGN(4); }
  .rom.uart_div_modify 0x400039D8 : { KEEP(*(.rom.uart_div_modify)) . = ALIGN(4); }
  .rom.uart_tx_one_char 0x40003B30 : { KEEP(*(.rom.uart_tx_one_char)) . = ALIGN(4); }
  .rom.SelectSpiFunction 0x40003F58 : { KEEP(*(.rom.SelectSpiFunction)) . = ALIGN(4); }
  .rom.Wait_SPI_Idle 0x4000448C : { KEEP(*(.rom.Wait_SPI_Idle)) . = ALIGN(4); }
  .rom.spi_flash_attach 0x40004644 : { KEEP(*(.rom.spi_flash_attach)) . = ALIGN(4); }
  .rom.SPIUnlock 0x40004878 : { KEEP(*(.rom.SPIUnlock)) . = ALIGN(4); }
  .rom.SPIEraseChip 0x40004984 : { KEEP(*(.rom.SPIEraseChip)) . = ALIGN(4); }
  .rom.SPIEraseBlock 0x400049B4 : { KEEP(*(.rom.SPIEraseBlock)) . = ALIGN(4); }
  .rom.SPIEraseSector 0x40004A00 : { KEEP(*(.rom.SPIEraseSector)) . = ALIGN(4); }
  .rom.SPIWrite 0x40004A4C : { KEEP(*(.rom.SPIWrite)) . = ALIGN(4); }
  .rom.SPIRead 0x40004B1C : { KEEP(*(.rom.SPIRead)) . = ALIGN(4); }
  .rom.SPIParamCfg 0x40004C2C : { KEEP(*(.rom.SPIParamCfg)) . = ALIGN(4); }
  .rom.MD5Init 0x40009818 : { KEEP(*(.rom.MD5Init)) . = ALIGN(4); }
  .rom.MD5Update 0x40009834 : { KEEP(*(.rom.MD5Update)) . = ALIGN(4); }
  .rom.MD5Final 0x40009900 : { KEEP(*(.rom.MD5Final)) . = ALIGN(4); }
  .rom.memcpy 0x4000DF48 : { KEEP(*(.rom.memcpy)) . = ALIGN(4); }
  .rom.memmove 0x4000E04C : { KEEP(*(.rom.memmove)) . = ALIGN(4); }
  .rom.memset 0x4000E190 : { KEEP(*(.rom.memset)) . = ALIGN(4); }
  .rom.__udivsi3 0x4000E21C : { KEEP(*(.rom.__udivsi3)) . = ALIGN(4); }
  .rom.__umodsi3 0x4000E268 : { KEEP(*(.rom.__umodsi3)) . = ALIGN(4); }

  .text 0x40010000 : {
    *(.literal .literal.*)
    *(.text .text.*)
    . = ALIGN(4);
  }

  /* The ROM's pointer to its flash descriptor, and the descriptor after it. */
  .rom.flashchip 0x3FFFC714 : { KEEP(*(.rom.flashchip)) }
  ASSERT(testrom_flashchip == 0x3FFFC714, "the flash descriptor's pointer must be at 0x3FFFC714")

  .data 0x3FFFC740 : {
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
