/* The test ROM's fixed addresses: the CPU's exception vectors (VECBASE 0x40000000), the reset
 * vector, the ROM's boot path, and one jump at each ROM entry point it provides, to its stand-in
 * in testrom.c. The user vector also takes level-1 interrupts, for the handlers attached with
 * ets_isr_attach.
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
  vector double, 5

  .section .vector.user, "ax"
  .global testrom_vector_user
testrom_vector_user:
  wsr a0, excsave1
  j testrom_user_entry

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

  rom_entry ets_isr_attach
  rom_entry ets_isr_mask
  rom_entry ets_isr_unmask
  rom_entry uart_tx_one_char
  rom_entry SPIEraseChip
  rom_entry MD5Init
  rom_entry MD5Update
  rom_entry MD5Final
  rom_entry memcpy
  rom_entry memmove
  rom_entry memset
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
  /* As the ROM's loader leaves the CPU for a program it starts: user vector mode, interrupts at
   * level 0, none enabled. */
  movi a2, 0
  wsr a2, intenable
  movi a2, 0x20
  wsr a2, ps
  rsync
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
  mov a6, a0
  movi a1, _testrom_stack_top
  rsr a3, exccause
  rsr a4, epc1
  rsr a5, excvaddr
  call0 testrom_exception
4:
  j 4b

  /* The user vector: a level-1 interrupt (EXCCAUSE 4) is dispatched on the interrupted
   * program's stack and returns to it; anything else is an exception. */
  .align 4
testrom_user_entry:
  rsr a0, exccause
  addi a0, a0, -4
  beqz a0, 8f
  rsr a0, excsave1
  movi a2, 4
  j testrom_exception_entry
8:
  addi a1, a1, -80
  s32i a2, a1, 8
  s32i a3, a1, 12
  s32i a4, a1, 16
  s32i a5, a1, 20
  s32i a6, a1, 24
  s32i a7, a1, 28
  s32i a8, a1, 32
  s32i a9, a1, 36
  s32i a10, a1, 40
  s32i a11, a1, 44
  s32i a12, a1, 48
  s32i a13, a1, 52
  s32i a14, a1, 56
  s32i a15, a1, 60
  rsr a2, sar
  s32i a2, a1, 64
  rsr a2, epc1
  s32i a2, a1, 68
  rsr a2, excsave1
  s32i a2, a1, 0
  call0 testrom_interrupt
  l32i a2, a1, 68
  wsr a2, epc1
  l32i a2, a1, 64
  wsr a2, sar
  l32i a0, a1, 0
  l32i a2, a1, 8
  l32i a3, a1, 12
  l32i a4, a1, 16
  l32i a5, a1, 20
  l32i a6, a1, 24
  l32i a7, a1, 28
  l32i a8, a1, 32
  l32i a9, a1, 36
  l32i a10, a1, 40
  l32i a11, a1, 44
  l32i a12, a1, 48
  l32i a13, a1, 52
  l32i a14, a1, 56
  l32i a15, a1, 60
  addi a1, a1, 80
  rfe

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
