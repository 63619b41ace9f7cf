// Core cycles of Thumb-2 instructions on the Cortex-M4F, from the instruction timings of its
// Technical Reference Manual (zero-wait-state memory: at 168 MHz the flash's ART accelerator
// hides the 5 wait states while its caches hit, which is what firmware loops rely on).
//
//   data processing, MOV/MOVW/MOVT, shifts, compares, extends, bit fields, IT, hints   1
//   MUL, MLA, MLS, SMULL/UMULL/SMLAL/UMLAL and the DSP multiplies                     1
//   SDIV, UDIV                                                  kDivideCycles (2, see below)
//   single loads LDR/LDRB/LDRH/LDRSB/LDRSH (offset, register, SP-relative, literal),
//   LDREX                                                                             2
//     pipelined: 1 when the instruction before is a single load whose destination is not
//     an address register of this one; a literal load stays 2 (it competes with the fetch)
//   single stores STR/STRB/STRH (the write buffer takes them)                         1
//   STREX                                                                             2
//   LDRD, STRD                                                                        3
//   LDM, STM, PUSH, POP                                                 1 + N registers
//   B, B<cond>, BL, BX, BLX, CBZ, CBNZ, MOV PC / ADD PC                               1
//   TBB, TBH                                                                          2
//   LDR PC                                                                            2
//     and, when the flow does not continue at the next instruction, + kRefillCycles (P)
//   ISB                                                                   1 + P (a refill)
//   MRS, MSR, CPS, DMB, DSB, SVC, WFI                                                 1
//   VADD, VSUB, VMUL, VNMUL, VABS, VNEG, VMOV, VCVT, VCMP, VMRS, VMSR                 1
//   VMOV to or from two core registers                                                2
//   VMLA, VMLS, VNMLA, VNMLS, VFMA, VFMS, VFNMA, VFNMS                                3
//   VDIV, VSQRT                                                                      14
//   VLDR, VSTR: 1 + N words (2 single, 3 double); VLDM, VSTM, VPUSH, VPOP: 1 + N words
//
// Left out, each one cycle at most and rare in firmware: the extra cycle of a load or store
// whose address register the instruction before computed, fetch stalls of unaligned 32-bit
// instructions, IT folding. Exception entry and return are the emulator's (12 and 10 cycles).
#pragma once

#include <cstdint>

#include "decode.h"

namespace sim::thumb {

// P, the pipeline refill of a taken branch: 1 to 3 cycles by the target's alignment and width
// and whether the address was speculated; 2 is the middle, and what the Delay loop's 7 cycles
// a pass (LDR 2, SUBS 1, STR 1, BNE 1 + 2) rest on.
constexpr uint32_t kRefillCycles = 2;
// SDIV and UDIV end early by the operands' leading bits: 2 to 12 cycles. The low end keeps
// every time the board measures a lower bound of silicon's for code that divides, so a wait or
// a pulse the board proves long enough is long enough on the chip too.
constexpr uint32_t kDivideCycles = 2;

namespace detail {

inline uint32_t popcount16(uint32_t v) { return static_cast<uint32_t>(__builtin_popcount(v & 0xFFFFu)); }

inline InstructionCost single_load(int rt, uint32_t address_registers) {
  InstructionCost c;
  c.cycles = 2;
  c.load = true;
  c.destination = static_cast<int8_t>(rt);
  c.address_registers = static_cast<uint16_t>(address_registers);
  return c;
}

inline InstructionCost single_store() {
  InstructionCost c;
  c.store = true;
  return c;
}

inline InstructionCost branch(uint8_t cycles) {
  InstructionCost c;
  c.cycles = cycles;
  c.may_branch = true;
  return c;
}

inline InstructionCost cycles(uint32_t n) {
  InstructionCost c;
  c.cycles = static_cast<uint8_t>(n);
  return c;
}



inline InstructionCost cost16(uint16_t hw) {
  const uint32_t top5 = hw >> 11;
  if (top5 <= 0x07u) return {};                       // shifts, ADD/SUB, MOV/CMP/ADD/SUB imm8
  if ((hw & 0xFC00u) == 0x4000u) return {};           // data processing, MULS
  if ((hw & 0xFC00u) == 0x4400u) {                    // special data and branch exchange
    if ((hw & 0xFF00u) == 0x4700u) return branch(1);  // BX, BLX
    const uint32_t rd = ((hw >> 4) & 8u) | (hw & 7u);
    const uint32_t op = (hw >> 8) & 3u;
    if (op != 1u && rd == 15u) return branch(1);      // ADD PC / MOV PC
    return {};
  }
  if (top5 == 0x09u) {  // LDR (literal)
    InstructionCost c = single_load((hw >> 8) & 7, 0);
    c.literal = true;
    return c;
  }
  if ((hw & 0xF000u) == 0x5000u) {  // register offset: STR STRH STRB LDRSB LDR LDRH LDRB LDRSH
    if (((hw >> 9) & 7u) <= 2u) return single_store();
    return single_load(hw & 7, (1u << ((hw >> 3) & 7)) | (1u << ((hw >> 6) & 7)));
  }
  if (top5 >= 0x0Cu && top5 <= 0x11u) {  // STR/LDR, STRB/LDRB, STRH/LDRH (immediate)
    if ((hw & 0x0800u) == 0) return single_store();
    return single_load(hw & 7, 1u << ((hw >> 3) & 7));
  }
  if (top5 == 0x12u) return single_store();                     // STR (SP-relative)
  if (top5 == 0x13u) return single_load((hw >> 8) & 7, 1u << 13);  // LDR (SP-relative)
  if (top5 == 0x14u || top5 == 0x15u) return {};                // ADR, ADD Rd, SP
  if ((hw & 0xF000u) == 0xB000u) {                              // miscellaneous
    if ((hw & 0xF500u) == 0xB100u) return branch(1);            // CBZ, CBNZ
    if ((hw & 0xFE00u) == 0xB400u) return cycles(1 + popcount16(hw & 0x1FFu));  // PUSH
    if ((hw & 0xFE00u) == 0xBC00u) {                                           // POP
      InstructionCost c = cycles(1 + popcount16(hw & 0x1FFu));
      c.may_branch = (hw & 0x100u) != 0;
      return c;
    }
    return {};  // SP adjust, extends, REV, CPS, BKPT, IT, hints
  }
  if ((hw & 0xF000u) == 0xC000u) return cycles(1 + popcount16(hw & 0xFFu));  // STM, LDM
  if ((hw & 0xF000u) == 0xD000u) {
    const uint32_t cond = (hw >> 8) & 0xFu;
    return cond >= 0xEu ? InstructionCost{} : branch(1);  // UDF, SVC / B<cond>
  }
  return branch(1);  // B
}

inline InstructionCost cost_fp(uint16_t hw1, uint16_t hw2) {
  const bool double_precision = (hw2 & 0x100u) != 0;
  if ((hw1 & 0xFF00u) == 0xEE00u) {
    if (hw2 & 0x10u) return {};  // VMOV core <-> single, VMRS, VMSR
    const uint32_t opc1 = (hw1 >> 4) & 0xBu;
    switch (opc1) {
      case 0x0u: case 0x1u: case 0x9u: case 0xAu: return cycles(3);  // multiply-accumulate, fused
      case 0x8u: return cycles(14);                                  // VDIV
      case 0xBu:
        if ((hw1 & 0xFu) == 1u && (hw2 & 0xC0u) == 0xC0u) return cycles(14);  // VSQRT
        return {};                           // VMOV, VABS, VNEG, VCVT, VCMP
      default: return {};                    // VMUL, VNMUL, VADD, VSUB
    }
  }
  if ((hw1 & 0xFFE0u) == 0xEC40u) return cycles(2);  // VMOV with two core registers
  if ((hw1 & 0xFE00u) == 0xEC00u) {
    if ((hw1 & 0xFF20u) == 0xED00u) return cycles(double_precision ? 3 : 2);  // VLDR, VSTR
    return cycles(1 + (hw2 & 0xFFu));  // VLDM, VSTM, VPUSH, VPOP: imm8 counts words
  }
  return {};
}

inline InstructionCost cost32(uint16_t hw1, uint16_t hw2) {
  if ((hw1 & 0xFE40u) == 0xE800u) {  // LDM, STM (PUSH.W, POP.W)
    InstructionCost c = cycles(1 + popcount16(hw2));
    c.may_branch = (hw1 & 0x10u) != 0 && (hw2 & 0x8000u) != 0;
    return c;
  }
  if ((hw1 & 0xFE40u) == 0xE840u) {  // exclusive, dual, table branch
    if ((hw1 & 0xFFF0u) == 0xE8D0u && (hw2 & 0xFFE0u) == 0xF000u) return branch(2);  // TBB, TBH
    if ((hw1 & 0xFFF0u) == 0xE850u || ((hw1 & 0xFFF0u) == 0xE8D0u && (hw2 & 0xE0u) == 0x40u))
      return single_load(hw2 >> 12, 1u << (hw1 & 0xFu));  // LDREX, LDREXB, LDREXH
    if ((hw1 & 0xFFF0u) == 0xE840u || (hw1 & 0xFFF0u) == 0xE8C0u) return cycles(2);  // STREX*
    return cycles(3);  // LDRD, STRD
  }
  if ((hw1 & 0xFE00u) == 0xEA00u) return {};  // data processing (shifted register)
  if ((hw1 & 0xEC00u) == 0xEC00u && (hw1 & 0xF000u) == 0xE000u) {
    if (((hw2 >> 9) & 7u) == 5u) return cost_fp(hw1, hw2);
    return {};
  }
  if ((hw1 & 0xF800u) == 0xF000u) {
    if ((hw2 & 0x8000u) == 0) return {};                      // data processing (immediate)
    if ((hw2 & 0x5000u) != 0) return branch(1);               // B.W, BL
    if (((hw1 >> 7) & 7u) != 7u) return branch(1);            // B<cond>.W
    if ((hw1 & 0xFFF0u) == 0xF3B0u && (hw2 & 0xF0u) == 0x60u) return cycles(1 + kRefillCycles);  // ISB
    return {};  // MSR, MRS, hints, DMB, DSB, CLREX, UDF
  }
  if ((hw1 & 0xFE00u) == 0xF800u) {  // single loads and stores
    if ((hw1 & 0x10u) == 0) return single_store();
    const uint32_t rn = hw1 & 0xFu, rt = hw2 >> 12;
    const bool word = (hw1 & 0x60u) == 0x40u;
    if (rt == 15u && !word) return {};  // PLD, PLI
    if (rt == 15u) return branch(2);    // LDR PC
    if (rn == 15u) {
      InstructionCost c = single_load(static_cast<int>(rt), 0);
      c.literal = true;
      return c;
    }
    uint32_t address = 1u << rn;
    if ((hw1 & 0x80u) == 0 && (hw2 & 0x0FC0u) == 0) address |= 1u << (hw2 & 0xFu);  // register offset
    return single_load(static_cast<int>(rt), address);
  }
  if ((hw1 & 0xFFF0u) == 0xFB90u || (hw1 & 0xFFF0u) == 0xFBB0u) {
    if ((hw2 & 0xF0u) == 0xF0u) return cycles(kDivideCycles);  // SDIV, UDIV
  }
  return {};  // data processing (register), multiplies
}

}  // namespace detail

// An instruction's cycles on its own, as decode() reports them; CostWalker adds the pipelining.
inline InstructionCost instruction_cost(uint16_t hw1, uint16_t hw2, unsigned len) {
  return len == 2 ? detail::cost16(hw1) : detail::cost32(hw1, hw2);
}

// Walks a block's instructions in order, pricing each with the one before (load pipelining).
class CostWalker {
 public:
  // Cycles of the next instruction.
  uint32_t next(const Instruction& instruction) {
    InstructionCost c = instruction.cost;
    if (c.load && !c.literal && previous_.load && (c.address_registers & (1u << previous_.destination)) == 0)
      c.cycles = 1;
    previous_ = c;
    return c.cycles;
  }
  bool last_may_branch() const { return previous_.may_branch; }

 private:
  InstructionCost previous_{};
};

// A block's cost, worked out once when it is first seen: its cycles, and whether its last
// instruction may branch.
struct BlockCost {
  uint32_t cycles = 0;
  bool ends_in_branch = false;
};

inline BlockCost block_cost(const uint8_t* code, uint32_t size) {
  BlockCost block;
  CostWalker walker;
  for_each_instruction(code, size, [&](uint32_t, const Instruction& instruction) { block.cycles += walker.next(instruction); });
  block.ends_in_branch = walker.last_may_branch();
  return block;
}

}  // namespace sim::thumb
