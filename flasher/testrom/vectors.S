/* The test ROM's fixed addresses: the CPU's exception vectors (VECBASE 0x40000000), the reset
 * vector, the ROM's boot path, and one jump at each ROM entry point the flasher calls, to its
 * stand-in in testrom.c.
 * A jump keeps the caller's return address in a0, so the stand-in returns straight to it. */

  .file "vectors.S"

  .macro vector name, number
  .section .vector.\name, "ax"
  .global testrom_vector_\name
testrom_vector_\name:
  movi a2, \number
  j testrom_exception_entry
  .endm

  vector debug, 1
  vector nmi, 2
  vector kernel, 3
  vector user, 4
  vector double, 5

  .section .vector.reset, "ax"
  .global testrom_vector_reset
testrom_vector_reset:
  j testrom_reset_entry

  /* The ROM's boot path: where a program the UART loader started lands when it returns. */
  .section .rom.boot_path, "ax"
  .global testrom_boot_path
testrom_boot_path:
  j testrom_boot_entry

  .macro rom_entry name
  .section .rom.\name, "ax"
  .global \name
  .type \name, @function
\name:
  j testrom_\name
  .endm

  rom_entry SelectSpiFunction
  rom_entry spi_flash_attach
  rom_entry SPIRead
  rom_entry SPIWrite
  rom_entry SPIEraseSector
  rom_entry SPIEraseBlock
  rom_entry SPIUnlock
  rom_entry SPIParamCfg
  rom_entry Wait_SPI_Idle
  rom_entry ets_delay_us
  rom_entry uart_div_modify
  rom_entry ets_wdt_disable
  rom_entry __udivsi3
  rom_entry __umodsi3

  .section .text.testrom_entries, "ax"
  .align 4
  .global testrom_start
testrom_start:
  movi a1, _testrom_stack_top
  movi a2, _testrom_bss_start
  movi a3, _testrom_bss_end
  movi a4, 0
1:
  bgeu a2, a3, 2f
  s32i a4, a2, 0
  addi a2, a2, 4
  j 1b
2:
  call0 testrom_main
3:
  j 3b

  .align 4
testrom_exception_entry:
  movi a1, _testrom_stack_top
  rsr a3, exccause
  rsr a4, epc1
  rsr a5, excvaddr
  call0 testrom_exception
4:
  j 4b

  .align 4
testrom_reset_entry:
  movi a1, _testrom_stack_top
  call0 testrom_reset
5:
  j 5b

  .align 4
testrom_boot_entry:
  mov a2, a1
  movi a1, _testrom_stack_top
  call0 testrom_boot
6:
  j 6b

  /* testrom_run_flasher(entry): notes the stack pointer the flasher starts with, which the boot
   * path must find again, and calls the entry; the flasher never returns. */
  .align 4
  .global testrom_run_flasher
testrom_run_flasher:
  movi a3, testrom_jump_stack
  s32i a1, a3, 0
  callx0 a2
  call0 testrom_flasher_returned
7:
  j 7b
