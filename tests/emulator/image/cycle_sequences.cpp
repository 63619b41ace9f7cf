// Short instruction sequences whose Cortex-M4 cycle counts the emulator's clock must give, each
// a function that ends in `bx lr`.

#define SEQUENCE(name, body) \
  ".balign 4\n .global " #name "\n .type " #name ", %function\n .thumb_func\n" #name ":\n" body "\n"

__asm__(
    ".syntax unified\n .thumb\n .text\n"
    SEQUENCE(cycles_return, " bx lr")
    SEQUENCE(cycles_branch_not_taken, " movs r0, #0\n cmp r0, #1\n beq 1f\n nop\n1: bx lr")
    SEQUENCE(cycles_branch_taken, " movs r0, #1\n cmp r0, #1\n beq 1f\n nop\n1: bx lr")
    SEQUENCE(cycles_call, " push {lr}\n bl cycles_return\n pop {pc}")
    SEQUENCE(cycles_pop_pc, " push {r4-r6, lr}\n pop {r4-r6, pc}")
    SEQUENCE(cycles_load, " ldr r0, [sp]\n bx lr")
    SEQUENCE(cycles_literal_load, " ldr r0, 1f\n bx lr\n .balign 4\n1: .word 0x12345678")
    SEQUENCE(cycles_load_pair, " ldr r1, [sp]\n ldr r2, [sp, #4]\n bx lr")
    // The second load's address is the first one's result: no pipelining. The store before
    // the first load does not pipeline either.
    SEQUENCE(cycles_load_dependent, " mov r1, sp\n str r1, [sp]\n ldr r1, [sp]\n ldr r2, [r1]\n bx lr")
    SEQUENCE(cycles_store, " str r0, [sp]\n strb r0, [sp, #1]\n bx lr")
    SEQUENCE(cycles_load_pc, " str lr, [sp]\n ldr pc, [sp]")
    SEQUENCE(cycles_table_branch, " movs r0, #1\n tbb [pc, r0]\n0: .byte (1f - 0b) / 2\n .byte (2f - 0b) / 2\n"
                                  "1: nop\n2: bx lr")
    SEQUENCE(cycles_multiply_divide, " movs r0, #100\n movs r1, #7\n udiv r2, r0, r1\n mul r3, r2, r1\n"
                                     " umull r2, r3, r0, r1\n bx lr")
    SEQUENCE(cycles_float_arithmetic, " vadd.f32 s0, s0, s1\n vmla.f32 s0, s1, s2\n vdiv.f32 s0, s0, s1\n"
                                      " vsqrt.f32 s1, s1\n bx lr")
    SEQUENCE(cycles_float_memory, " vldr s0, [sp]\n vpush {s16-s17}\n vpop {s16-s17}\n vstr s0, [sp]\n bx lr"));
