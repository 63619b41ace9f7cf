// The one decoder of Thumb-2 code. decode() finds an instruction's row in the decode table
// (decode_table.h: pattern, operation, operand fields, timing class, memory operand, memory
// write, floating point) and says all that the emulator asks of it at once: its length; its
// operation and operands (Decoded, for the interpreter, register_use and the counting-pass
// analysis); where a load or store reaches (MemOperand, for charging a register access to its
// instruction); its cycles (cycle_cost.h has the timings); whether it may branch, may write
// memory or is floating point (the loop watch and the coprocessor check). Anything not
// recognised as harmless counts as writing memory, so that a mistake only costs speed.
#pragma once

#include <bit>
#include <cstdint>

namespace sim::thumb {

inline unsigned length(uint16_t first_halfword) { return (first_halfword >> 11) >= 0x1Du ? 4u : 2u; }

// Where a load or store reaches: base register + offset (+ index register << shift), covering
// `span` bytes. PC-relative (literal) and stack forms are left out: they never reach a
// peripheral. `valid` is false for anything else.
struct MemOperand {
  bool valid = false;
  int base = 0;
  int index = -1;
  int32_t offset = 0;
  unsigned shift = 0;
  uint32_t span = 4;
};

// An instruction's cycles on its own, and what the one after needs to know to price itself.
struct InstructionCost {
  uint8_t cycles = 1;
  bool may_branch = false;  // may write PC: the refill comes when the flow goes elsewhere
  bool load = false;        // a single load that a following load can pipeline with
  bool store = false;       // a single store
  bool literal = false;     // a PC-relative load: never pipelined with the one before
  int8_t destination = -1;  // the loaded register
  uint16_t address_registers = 0;  // base and offset registers, one bit each
};

// The operation of a decoded instruction; the fields of Decoded that each uses are listed.
enum class Op : uint8_t {
  kUnsupported,
  kNop,
  kIt,          // IT: imm = the ITSTATE it sets (firstcond and mask)
  kShiftImm,    // LSLS/LSRS/ASRS rd, rm, #imm: sub = shift type
  kAddSub3,     // ADDS/SUBS rd, rn, rm or #imm: sub 1 = subtract, flag = immediate
  kImm8,        // MOVS/CMP/ADDS/SUBS rd, #imm: sub = which
  kDp16,        // two-register data processing: rd (also the first operand), rm, sub = opcode
  kAddHigh,     // ADD rd, rm (any registers)
  kCmpHigh,     // CMP rn, rm
  kMovHigh,     // MOV rd, rm
  kBx,          // BX/BLX rm: flag = link
  kLdrLiteral,  // LDR rd, [PC, #imm]
  kLdStReg16,   // rd, [rn, rm]: sub = the form (STR, STRH, STRB, LDRSB, LDR, LDRH, LDRB, LDRSH)
  kLdStImm,     // rd, [rn, #imm]: size, flag = load
  kAdr,         // ADR rd / ADD rd, SP, #imm: flag = from SP
  kAdjustSp,    // ADD/SUB SP, #imm: imm = the change (two's complement)
  kCbz,         // CBZ/CBNZ rn: imm = offset, flag = branch when non-zero
  kExtend16,    // SXTH/SXTB/UXTH/UXTB rd, rm: sub = which
  kPush,        // imm = register list (bit 14: LR)
  kPop,         // imm = register list (bit 15: PC)
  kBranchCond,  // sub = condition, imm = offset
  kBranch,      // B, B.W, BL: imm = offset, flag = link
  kDpImm,       // 32-bit data processing, modified immediate: sub = opcode, rd, rn, imm, setflags, flag = carry from imm
  kAddw,        // rd, rn, #imm
  kSubw,
  kMovw,        // rd, #imm
  kMovt,
  kDpReg,       // 32-bit data processing, shifted register: sub = opcode, rd, rn, rm, shift type/amount
  kShiftReg,    // LSL/LSR/ASR/ROR rd, rn, rm: shift type, setflags
  kClz,         // rd, rm
  kExtend32,    // rd, rm, shift = rotation, size = 1 or 2, is_signed
  kMul,         // rd, rn, rm
  kMulLong,     // SMULL/UMULL/SMLAL/UMLAL rd (RdLo), rd_high, rn, rm: is_signed, flag = accumulate
  kLdSt32,      // single load or store: rd = Rt, rn, size, is_signed, flag = load, sub = addressing mode
  kLdrdStrd,    // rd = Rt, rm = Rt2, rn, imm, pre, up, writeback, flag = load
  kLdmStm,      // rn, imm = list, sub = 1 increment after / 2 decrement before, writeback, flag = load
};

struct Decoded {
  Op op = Op::kUnsupported;
  uint8_t length = 2;
  uint8_t rd = 0, rn = 0, rm = 0;
  uint8_t sub = 0;
  uint8_t size = 4;
  uint8_t shift_type = 0, shift = 0;
  uint8_t rd_high = 0;  // a long multiply's RdHi
  uint8_t kind = 0;     // its shape's number (shape.h): which of the interpreter's handlers runs it
  // (One bit each: the decoded instruction fits 16 bytes, so that a block's fit in few cache
  // lines and stepping through them is a shift.)
  bool flag : 1 = false, setflags : 1 = false, is_signed : 1 = false;
  bool pre : 1 = false, up : 1 = false, writeback : 1 = false;
  uint32_t imm = 0;
};
static_assert(sizeof(Decoded) == 16);

// Whether the instruction may write PC (a branch, a return, a load of PC).
inline bool may_branch(const Decoded& d) {
  switch (d.op) {
    case Op::kBx:
    case Op::kBranch:
    case Op::kBranchCond:
    case Op::kCbz: return true;
    case Op::kPop: return (d.imm & 0x8000u) != 0;
    case Op::kLdmStm: return d.flag && (d.imm & 0x8000u) != 0;
    default: return false;
  }
}

// The flags as bits of a mask, in APSR[31:28]'s order.
inline constexpr uint8_t kFlagN = 8, kFlagZ = 4, kFlagC = 2, kFlagV = 1, kAllFlags = 15;

// How many instructions an IT makes conditional, from its firstcond and mask (bits 7:0; the
// mask not zero): four less the position of the mask's lowest set bit.
constexpr unsigned it_block_length(uint32_t firstcond_mask) {
  return 4u - static_cast<unsigned>(std::countr_zero(firstcond_mask & 0xFu));
}

// The flags condition `cond` (of a conditional branch or an IT block) tests; none for AL.
constexpr uint8_t condition_flags(unsigned cond) {
  constexpr uint8_t kByPair[8] = {kFlagZ, kFlagC, kFlagN, kFlagV, kFlagC | kFlagZ, kFlagN | kFlagV,
                                  kFlagN | kFlagZ | kFlagV, 0};
  return kByPair[(cond >> 1) & 7u];
}

// Everything known of one instruction. Its operation and operands are the Decoded part (the
// interpreter keeps only that); `op` is kUnsupported for what only the engine runs, and the rest
// holds for every instruction all the same.
struct Instruction : Decoded {
  MemOperand memory;
  InstructionCost cost;
  bool writes_memory = true;
  bool fp = false;  // a coprocessor instruction on CP10/CP11: every VFP one of the Cortex-M4F
};

// The instruction whose halfwords are given (hw2 is ignored for a 16-bit one).
Instruction decode(uint16_t hw1, uint16_t hw2);

// The instruction at `offset` of the `size` bytes at `code`; a 32-bit one cut off by the end
// reads its second halfword as 0.
inline Instruction decode_at(const uint8_t* code, uint32_t size, uint32_t offset) {
  const uint16_t hw1 = static_cast<uint16_t>(code[offset] | (code[offset + 1] << 8));
  const uint16_t hw2 = length(hw1) == 4 && offset + 3 < size
                           ? static_cast<uint16_t>(code[offset + 2] | (code[offset + 3] << 8))
                           : 0;
  return decode(hw1, hw2);
}

// Calls visit(offset, instruction) for every instruction of the `size` bytes at `code`, in order.
template <class Visit>
void for_each_instruction(const uint8_t* code, uint32_t size, Visit&& visit) {
  for (uint32_t offset = 0; offset + 1 < size;) {
    const Instruction instruction = decode_at(code, size, offset);
    visit(offset, instruction);
    offset += instruction.length;
  }
}

}  // namespace sim::thumb
