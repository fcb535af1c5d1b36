/* The flasher's entry, where the ROM jumps once the RAM download has finished: masks the
 * interrupts, keeps what the ROM handed over (its return address, its stack pointer and the
 * processor state before the mask), moves to our own stack in data RAM (the ROM's stack lies in
 * the ROM's own RAM, which we leave alone), clears .bss and calls flasher_main, which never
 * returns.
 *
 * flasher_boot_application leaves the flasher the way a program started by the loader that
 * returns would: on the ROM's stack, with its processor state, into the ROM's boot path, which
 * boots the application from flash. */
  .file "entry.S"
  .section .entry.text, "ax"
  .global flasher_entry
  .type flasher_entry, @function
  .align 4
flasher_entry:
  rsil a7, 15
  mov a5, a0
  mov a6, a1
  movi a1, _stack_top
  movi a2, _bss_start
  movi a3, _bss_end
  movi a4, 0
1:
  bgeu a2, a3, 2f
  s32i a4, a2, 0
  addi a2, a2, 4
  j 1b
2:
  movi a3, flasher_rom_handover
  s32i a5, a3, 0
  s32i a6, a3, 4
  s32i a7, a3, 8
  call0 flasher_main
3:
  j 3b
  .size flasher_entry, . - flasher_entry

  .global flasher_boot_application
  .type flasher_boot_application, @function
  .align 4
flasher_boot_application:
  movi a3, flasher_rom_handover
  l32i a1, a3, 4
  l32i a4, a3, 8
  movi a0, 0x400010A8
  wsr a4, ps
  rsync
  jx a0
  .size flasher_boot_application, . - flasher_boot_application

  .section .bss.flasher_rom_handover, "aw", @nobits
  .global flasher_rom_handover
  .align 4
flasher_rom_handover:
  .space 12
