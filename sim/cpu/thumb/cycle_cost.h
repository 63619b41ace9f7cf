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
//
// Each row of the decode table (decode_table.h) names one of the Timing classes below; the
// cycles follow from it and the instruction's decoded operands.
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

// The lines of the timing table above, as the decode table names them.
enum class Timing : uint8_t {
  kOne,             // one cycle, no branch
  kLoad,            // a single load: rd loaded, rn the address register
  kLoadIndexed,     // a single load: rd loaded, rn and rm the address registers
  kLiteralLoad,     // a PC-relative load of rd
  kStore,           // a single store
  kSingle32,        // a 32-bit single load or store: a store, a load (literal, of PC, a hint) by its operands
  kBranch,          // a branch of one cycle (B, BL, BX, CBZ)
  kBranchIfPc,      // ADD/MOV to a high register: a branch when rd is PC
  kTableBranch,     // TBB, TBH
  kListLoad,        // POP, LDM: 1 + the registers in `imm`, a branch when PC is one
  kListStore,       // PUSH, STM: 1 + the registers in `imm`
  kExclusiveStore,  // STREX: 2
  kDualTransfer,    // LDRD, STRD: 3
  kDivide,          // SDIV, UDIV
  kIsb,             // ISB: 1 + a refill
  kFpCoreMove,      // VMOV with two core registers: 2
  kFpMultiplyAdd,   // the chained and fused multiply-accumulates: 3
  kFpDivide,        // VDIV, VSQRT: 14
  kFpLoadStore,     // VLDR, VSTR: 1 + words (`size` 8 for a double)
  kFpMultiple,      // VLDM, VSTM, VPUSH, VPOP: 1 + the words in `imm`
};

namespace detail {

inline uint32_t popcount16(uint32_t v) { return static_cast<uint32_t>(__builtin_popcount(v & 0xFFFFu)); }

constexpr InstructionCost single_load(int rt, uint32_t address_registers) {
  InstructionCost c;
  c.cycles = 2;
  c.load = true;
  c.destination = static_cast<int8_t>(rt);
  c.address_registers = static_cast<uint16_t>(address_registers);
  return c;
}

constexpr InstructionCost single_store() {
  InstructionCost c;
  c.store = true;
  return c;
}

constexpr InstructionCost branch(uint32_t cycles) {
  InstructionCost c;
  c.cycles = static_cast<uint8_t>(cycles);
  c.may_branch = true;
  return c;
}

constexpr InstructionCost cycles(uint32_t n) {
  InstructionCost c;
  c.cycles = static_cast<uint8_t>(n);
  return c;
}

constexpr InstructionCost literal_load(int rt) {
  InstructionCost c = single_load(rt, 0);
  c.literal = true;
  return c;
}

}  // namespace detail

// The cycles of an instruction on its own, from its timing class and its decoded operands (as
// the decode table fills them in, before any refusal of the encoding by the interpreter).
inline InstructionCost instruction_cost(Timing timing, const Decoded& d) {
  using namespace detail;
  const uint32_t rn_bit = 1u << (d.rn & 15u);
  switch (timing) {
    case Timing::kOne:
      return {};
    case Timing::kLoad:
      return single_load(d.rd, rn_bit);
    case Timing::kLoadIndexed:
      return single_load(d.rd, rn_bit | (1u << (d.rm & 15u)));
    case Timing::kLiteralLoad:
      return literal_load(d.rd);
    case Timing::kStore:
      return single_store();
    case Timing::kSingle32:
      if (!d.flag) return single_store();
      if (d.rd == 15) return d.size == 4 ? branch(2) : InstructionCost{};  // LDR PC; PLD, PLI
      if (d.rn == 15) return literal_load(d.rd);
      return single_load(d.rd, d.sub == 2 ? rn_bit | (1u << (d.rm & 15u)) : rn_bit);
    case Timing::kBranch:
      return branch(1);
    case Timing::kBranchIfPc:
      return d.rd == 15 ? branch(1) : InstructionCost{};
    case Timing::kTableBranch:
      return branch(2);
    case Timing::kListLoad: {
      InstructionCost c = cycles(1 + popcount16(d.imm));
      c.may_branch = (d.imm & 0x8000u) != 0;
      return c;
    }
    case Timing::kListStore:
      return cycles(1 + popcount16(d.imm));
    case Timing::kExclusiveStore:
      return cycles(2);
    case Timing::kDualTransfer:
      return cycles(3);
    case Timing::kDivide:
      return cycles(kDivideCycles);
    case Timing::kIsb:
      return cycles(1 + kRefillCycles);
    case Timing::kFpCoreMove:
      return cycles(2);
    case Timing::kFpMultiplyAdd:
      return cycles(3);
    case Timing::kFpDivide:
      return cycles(14);
    case Timing::kFpLoadStore:
      return cycles(d.size == 8 ? 3 : 2);
    case Timing::kFpMultiple:
      return cycles(1 + (d.imm & 0xFFu));
  }
  return {};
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
  for_each_instruction(code, size, [&](uint32_t, const Instruction& instruction) {
    block.cycles += walker.next(instruction);
  });
  block.ends_in_branch = walker.last_may_branch();
  return block;
}

}  // namespace sim::thumb
