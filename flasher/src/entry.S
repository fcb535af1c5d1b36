/* The flasher's entry, where the ROM jumps once the RAM download has finished: masks the
 * interrupts, moves to our own stack in data RAM (the ROM's stack lies in the ROM's own RAM,
 * which we leave alone), clears .bss and calls flasher_main, which never returns. */
  .file "entry.S"
  .section .entry.text, "ax"
  .global flasher_entry
  .type flasher_entry, @function
  .align 4
flasher_entry:
  rsil a2, 15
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
  call0 flasher_main
3:
  j 3b
  .size flasher_entry, . - flasher_entry
