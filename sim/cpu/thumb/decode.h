// The one decoder of Thumb-2 code: an instruction's length, its operation and operands
// (Decoded, for the interpreter and register_use), where a load or store reaches (MemOperand,
// for charging a register access to its instruction), whether it is floating point or may write
// memory (the coprocessor check and the loop watch). Cycle costs are in cycle_cost.h, priced
// from the same halfwords. Anything not recognised as harmless counts as writing memory, so that
// a mistake only costs speed.
#pragma once

#include <cstdint>

namespace sim::thumb {

inline unsigned length(uint16_t first_halfword) { return (first_halfword >> 11) >= 0x1Du ? 4u : 2u; }

// Coprocessor instructions on CP10/CP11: every VFP instruction of the Cortex-M4F.
inline bool is_fp(uint16_t hw1, uint16_t hw2) { return (hw1 & 0xEC00u) == 0xEC00u && ((hw2 >> 9) & 7u) == 5u; }

inline bool may_write_memory(uint16_t hw1, unsigned len) {
  if (len == 2) {
    switch (hw1 & 0xF800u) {
      case 0x6000u:  // STR (immediate)
      case 0x7000u:  // STRB (immediate)
      case 0x8000u:  // STRH (immediate)
      case 0x9000u:  // STR (SP-relative)
      case 0xC000u:  // STM
        return true;
      default: break;
    }
    const uint16_t op = hw1 & 0xFE00u;
    if (op == 0x5000u || op == 0x5200u || op == 0x5400u) return true;  // STR/STRH/STRB (register)
    if (op == 0xB400u) return true;                                    // PUSH
    return false;
  }
  if ((hw1 & 0xFE00u) == 0xE800u) return (hw1 & 0x10u) == 0;  // STM, STRD, STREX (L clear)
  if ((hw1 & 0xFE00u) == 0xF800u) return (hw1 & 0xFF10u) == 0xF800u || (hw1 & 0xFF10u) == 0xF900u;
  if ((hw1 & 0xEC00u) == 0xEC00u) return true;  // coprocessor: VSTR, VPUSH, ...
  return false;
}

struct BlockInfo {
  uint32_t instructions = 0;
  bool has_fp = false;
  uint32_t fp_address = 0;  // the first floating-point instruction
  bool writes_memory = false;
};

// `code` holds `size` bytes of the block starting at `address`.
inline BlockInfo scan(const uint8_t* code, uint32_t size, uint32_t address) {
  BlockInfo info;
  uint32_t i = 0;
  while (i + 1 < size) {
    const uint16_t hw1 = static_cast<uint16_t>(code[i] | (code[i + 1] << 8));
    const unsigned len = length(hw1);
    uint16_t hw2 = 0;
    if (len == 4 && i + 3 < size) hw2 = static_cast<uint16_t>(code[i + 2] | (code[i + 3] << 8));
    if (len == 4 && is_fp(hw1, hw2) && !info.has_fp) {
      info.has_fp = true;
      info.fp_address = address + i;
    }
    if (may_write_memory(hw1, len)) info.writes_memory = true;
    ++info.instructions;
    i += len;
  }
  return info;
}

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

inline unsigned popcount16(uint16_t v) { return static_cast<unsigned>(__builtin_popcount(v)); }

inline MemOperand mem_operand(uint16_t hw1, uint16_t hw2, unsigned len) {
  MemOperand m;
  if (len == 2) {
    const int rn = (hw1 >> 3) & 7;
    const int32_t imm5 = (hw1 >> 6) & 0x1F;
    switch (hw1 & 0xF000u) {
      case 0x6000u: return {true, rn, -1, imm5 * 4, 0, 4};   // LDR/STR word
      case 0x7000u: return {true, rn, -1, imm5, 0, 1};       // LDRB/STRB
      case 0x8000u: return {true, rn, -1, imm5 * 2, 0, 2};   // LDRH/STRH
      case 0x5000u: return {true, rn, (hw1 >> 6) & 7, 0, 0, 4};  // register offset
      case 0xC000u: return {true, (hw1 >> 8) & 7, -1, 0, 0, 4 * popcount16(hw1 & 0xFFu)};  // LDM/STM
      default: return m;
    }
  }
  const int rn = hw1 & 0xF;
  if (rn == 15 || rn == 13) return m;
  if ((hw1 & 0xFE00u) == 0xF800u) {  // single load or store
    const uint32_t span = 1u << ((hw1 >> 5) & 3u);
    if (hw1 & 0x0080u) return {true, rn, -1, static_cast<int32_t>(hw2 & 0xFFFu), 0, span};
    if ((hw2 & 0x0FC0u) == 0) return {true, rn, static_cast<int>(hw2 & 0xFu), 0, (hw2 >> 4) & 3u, span};
    if (hw2 & 0x0800u) {
      const int32_t imm8 = hw2 & 0xFF;
      const bool pre = hw2 & 0x0400u, up = hw2 & 0x0200u;
      return {true, rn, -1, pre ? (up ? imm8 : -imm8) : 0, 0, span};
    }
    return {true, rn, -1, static_cast<int32_t>(hw2 & 0xFFu), 0, span};  // unprivileged forms
  }
  if ((hw1 & 0xFE00u) == 0xE800u) {
    if (hw1 & 0x0040u) {  // LDRD/STRD, LDREX/STREX
      const int32_t imm = (hw2 & 0xFF) * 4;
      const bool pre = hw1 & 0x0100u, up = hw1 & 0x0080u, wback = hw1 & 0x0020u;
      if (!pre && !wback) return {true, rn, -1, imm, 0, 4};
      return {true, rn, -1, pre ? (up ? imm : -imm) : 0, 0, 8};
    }
    const uint32_t n = popcount16(hw2);
    const bool decrement = (hw1 & 0x0180u) == 0x0100u;
    return {true, rn, -1, decrement ? -static_cast<int32_t>(4 * n) : 0, 0, 4 * n};
  }
  return m;
}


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
  bool flag = false, setflags = false, is_signed = false;
  bool pre = false, up = false, writeback = false;
  uint32_t imm = 0;
};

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

// The flags condition `cond` (of a conditional branch or an IT block) tests; none for AL.
constexpr uint8_t condition_flags(unsigned cond) {
  constexpr uint8_t kByPair[8] = {kFlagZ, kFlagC, kFlagN, kFlagV, kFlagC | kFlagZ, kFlagN | kFlagV,
                                  kFlagN | kFlagZ | kFlagV, 0};
  return kByPair[(cond >> 1) & 7u];
}

// What the instruction whose halfwords are given does (hw2 is ignored for a 16-bit one).
Decoded decode(uint16_t hw1, uint16_t hw2);

}  // namespace sim::thumb
