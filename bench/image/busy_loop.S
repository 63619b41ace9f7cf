/* A register-only busy loop for comparing emulator speed: ITERATIONS passes of four
   instructions, then a semihosting SYS_EXIT (BKPT 0xAB with r0 = 0x18), which both our
   emulator and QEMU take as the end of the program. */
    .syntax unified
    .cpu cortex-m4
    .thumb

    .text
    /* The vector table: initial stack pointer and reset entry, at the start of flash. */
    .word 0x20020000
    .word Reset_Handler

    .global Reset_Handler
    .thumb_func
Reset_Handler:
    ldr r0, =ITERATIONS
    movs r1, #0
    movs r2, #0
loop:
    adds r1, r1, #1
    eors r2, r2, r1
    subs r0, r0, #1
    bne loop
    movs r0, #0x18
    ldr r1, =0x20026        /* ADP_Stopped_ApplicationExit */
    bkpt 0xab
    b .
