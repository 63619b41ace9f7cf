// TEMPORARY: the decoder as it was before the decode table, to compare against.
#pragma once
#include "cpu/thumb/decode.h"
#include "cpu/thumb/semantics.h"
namespace sim::thumb::legacy {
constexpr uint32_t kRefillCycles = 2;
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
inline InstructionCost old_instruction_cost(uint16_t hw1, uint16_t hw2, unsigned len) {
  return len == 2 ? detail::cost16(hw1) : detail::cost32(hw1, hw2);
}


namespace {

using semantics::expand_imm;
using semantics::Result;
using semantics::sign_extend;

// Coprocessor instructions on CP10/CP11: every VFP instruction of the Cortex-M4F.
bool is_fp(uint16_t hw1, uint16_t hw2) { return (hw1 & 0xEC00u) == 0xEC00u && ((hw2 >> 9) & 7u) == 5u; }

bool may_write_memory(uint16_t hw1, unsigned len) {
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

unsigned popcount16(uint16_t v) { return static_cast<unsigned>(__builtin_popcount(v)); }

MemOperand mem_operand(uint16_t hw1, uint16_t hw2, unsigned len) {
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

Decoded unsupported() { return Decoded{}; }

// What data_processing() takes, decided from the encoding alone.
bool dp_supported(unsigned op, bool s, unsigned rd) {
  const bool compare_form = op == 0 || op == 4 || op == 8 || op == 13;  // TST, TEQ, CMN, CMP with rd 15
  switch (op) {
    case 0: case 1: case 2: case 3: case 4: case 8: case 10: case 11: case 13: case 14: break;
    default: return false;
  }
  return rd != 15 || (compare_form && s);
}

Decoded decode16(uint16_t hw) {
  Decoded d;
  d.length = 2;
  auto lo = [&](unsigned shift) { return static_cast<uint8_t>((hw >> shift) & 7u); };
  if (hw < 0x1800u) {  // LSL, LSR, ASR (immediate)
    d.op = Op::kShiftImm;
    d.rd = lo(0), d.rm = lo(3);
    d.shift_type = static_cast<uint8_t>(hw >> 11);
    d.shift = static_cast<uint8_t>((hw >> 6) & 0x1Fu);
  } else if (hw < 0x2000u) {  // ADD/SUB register or 3-bit immediate
    d.op = Op::kAddSub3;
    d.rd = lo(0), d.rn = lo(3), d.rm = lo(6);
    d.imm = lo(6);
    d.flag = hw & 0x0400u;
    d.sub = (hw & 0x0200u) ? 1 : 0;
  } else if (hw < 0x4000u) {  // MOV, CMP, ADD, SUB with an 8-bit immediate
    d.op = Op::kImm8;
    d.rd = lo(8);
    d.imm = hw & 0xFFu;
    d.sub = static_cast<uint8_t>((hw >> 11) & 3u);
  } else if (hw < 0x4400u) {  // data processing, register
    d.op = Op::kDp16;
    d.rd = lo(0), d.rm = lo(3);
    d.sub = static_cast<uint8_t>((hw >> 6) & 0xFu);
  } else if (hw < 0x4800u) {  // ADD/CMP/MOV (high registers), BX, BLX
    d.rm = static_cast<uint8_t>((hw >> 3) & 0xFu);
    d.rd = d.rn = static_cast<uint8_t>((hw & 7u) | ((hw >> 4) & 8u));
    switch ((hw >> 8) & 3u) {
      case 0: d.op = d.rd >= 13 ? Op::kUnsupported : Op::kAddHigh; break;
      case 1: d.op = Op::kCmpHigh; break;
      case 2: d.op = d.rd >= 13 ? Op::kUnsupported : Op::kMovHigh; break;
      default:  // BX, BLX: bits 2:0 are (0); SP and PC can only leave Thumb state
        d.op = (hw & 7u) || d.rm == 13 || d.rm == 15 ? Op::kUnsupported : Op::kBx;
        d.flag = hw & 0x80u;
        break;
    }
  } else if (hw < 0x5000u) {  // LDR (literal)
    d.op = Op::kLdrLiteral;
    d.rd = lo(8);
    d.imm = (hw & 0xFFu) * 4;
  } else if (hw < 0x6000u) {  // load/store, register offset
    d.op = Op::kLdStReg16;
    d.rd = lo(0), d.rn = lo(3), d.rm = lo(6);
    d.sub = static_cast<uint8_t>((hw >> 9) & 7u);
  } else if (hw < 0x9000u) {  // load/store, immediate offset: word, byte, halfword
    d.op = Op::kLdStImm;
    d.size = static_cast<uint8_t>(hw < 0x7000u ? 4 : hw < 0x8000u ? 1 : 2);
    d.rd = lo(0), d.rn = lo(3);
    d.imm = ((hw >> 6) & 0x1Fu) * d.size;
    d.flag = hw & 0x0800u;
  } else if (hw < 0xA000u) {  // load/store, SP-relative
    d.op = Op::kLdStImm;
    d.size = 4;
    d.rd = lo(8), d.rn = 13;
    d.imm = (hw & 0xFFu) * 4;
    d.flag = hw & 0x0800u;
  } else if (hw < 0xB000u) {  // ADR, ADD Rd, SP, #imm
    d.op = Op::kAdr;
    d.rd = lo(8);
    d.imm = (hw & 0xFFu) * 4;
    d.flag = hw & 0x0800u;
  } else if (hw < 0xC000u) {  // miscellaneous
    if ((hw & 0xFF00u) == 0xB000u) {  // ADD/SUB SP, SP, #imm
      d.op = Op::kAdjustSp;
      d.imm = (hw & 0x80u) ? -((hw & 0x7Fu) * 4) : (hw & 0x7Fu) * 4;
    } else if ((hw & 0xF500u) == 0xB100u) {  // CBZ, CBNZ
      d.op = Op::kCbz;
      d.rn = lo(0);
      d.imm = ((hw >> 3) & 0x40u) | ((hw >> 2) & 0x3Eu);
      d.flag = hw & 0x0800u;
    } else if ((hw & 0xFF00u) == 0xB200u) {  // SXTH, SXTB, UXTH, UXTB
      d.op = Op::kExtend16;
      d.rd = lo(0), d.rm = lo(3);
      d.sub = static_cast<uint8_t>((hw >> 6) & 3u);
    } else if ((hw & 0xFE00u) == 0xB400u) {  // PUSH; an empty list is undefined
      d.op = (hw & 0x1FFu) == 0 ? Op::kUnsupported : Op::kPush;
      d.imm = (hw & 0xFFu) | ((hw & 0x100u) ? 0x4000u : 0u);
    } else if ((hw & 0xFE00u) == 0xBC00u) {  // POP; an empty list is undefined
      d.op = (hw & 0x1FFu) == 0 ? Op::kUnsupported : Op::kPop;
      d.imm = (hw & 0xFFu) | ((hw & 0x100u) ? 0x8000u : 0u);
    } else if (hw == 0xBF00u) {  // NOP
      d.op = Op::kNop;
    } else if ((hw & 0xFF00u) == 0xBF00u && (hw & 0xFu) != 0 && (hw & 0xF0u) != 0xF0u) {  // IT
      d.op = Op::kIt;
      d.imm = hw & 0xFFu;
    } else {
      return unsupported();  // CPS, BKPT, REV, hints
    }
  } else if (hw < 0xD000u) {  // STMIA, LDMIA: the base written back unless a load overwrites it
    d.op = (hw & 0xFFu) == 0 ? Op::kUnsupported : Op::kLdmStm;
    d.rn = lo(8);
    d.imm = hw & 0xFFu;
    d.flag = hw & 0x0800u;
    d.sub = 1;
    d.writeback = true;
  } else if (hw < 0xE000u) {  // B<cond>; UDF and SVC stay with the engine
    d.sub = static_cast<uint8_t>((hw >> 8) & 0xFu);
    d.op = d.sub >= 14 ? Op::kUnsupported : Op::kBranchCond;
    d.imm = sign_extend((hw & 0xFFu) << 1, 9);
  } else {  // B
    d.op = Op::kBranch;
    d.imm = sign_extend((hw & 0x7FFu) << 1, 12);
  }
  return d;
}

Decoded decode_load_store32(uint16_t hw1, uint16_t hw2) {
  Decoded d;
  d.length = 4;
  d.op = Op::kLdSt32;
  d.rn = hw1 & 0xFu;
  d.rd = (hw2 >> 12) & 0xFu;
  d.flag = hw1 & 0x10u;  // load
  const unsigned size = 1u << ((hw1 >> 5) & 3u);
  d.size = static_cast<uint8_t>(size);
  d.is_signed = hw1 & 0x100u;
  if (size == 8 || (d.is_signed && size == 4) || d.rd == 15 || (d.rn == 15 && !d.flag) || (!d.flag && d.is_signed)) return unsupported();
  if (d.rn == 15) {  // literal
    d.sub = 0;
    d.up = hw1 & 0x80u;
    d.imm = hw2 & 0xFFFu;
  } else if (hw1 & 0x80u) {
    d.sub = 1;  // 12-bit offset
    d.imm = hw2 & 0xFFFu;
  } else if ((hw2 & 0x0FC0u) == 0) {
    d.sub = 2;  // register offset
    d.rm = hw2 & 0xFu;
    d.shift = (hw2 >> 4) & 3u;
  } else if ((hw2 & 0x0800u) && (hw2 & 0x0F00u) != 0x0E00u) {
    d.sub = 3;  // 8-bit offset, pre- or post-indexed
    d.imm = hw2 & 0xFFu;
    d.pre = hw2 & 0x400u;
    d.up = hw2 & 0x200u;
    d.writeback = hw2 & 0x100u;
    // Post-indexed without writeback is undefined.
    if ((!d.pre && !d.writeback) || (d.writeback && (d.rn == d.rd || d.rn == 15))) return unsupported();
  } else {
    return unsupported();  // unprivileged forms, hints
  }
  return d;
}

Decoded decode32(uint16_t hw1, uint16_t hw2) {
  Decoded d;
  d.length = 4;
  if ((hw1 & 0xF800u) == 0xF000u && (hw2 & 0x8000u)) {  // branches
    const uint32_t s = (hw1 >> 10) & 1u, j1 = (hw2 >> 13) & 1u, j2 = (hw2 >> 11) & 1u;
    if ((hw2 & 0x5000u) == 0x5000u || (hw2 & 0x5000u) == 0x1000u) {  // BL, B.W
      const uint32_t i1 = ~(j1 ^ s) & 1u, i2 = ~(j2 ^ s) & 1u;
      d.op = Op::kBranch;
      d.imm = sign_extend((s << 24) | (i1 << 23) | (i2 << 22) | ((hw1 & 0x3FFu) << 12) | ((hw2 & 0x7FFu) << 1), 25);
      d.flag = hw2 & 0x4000u;
      return d;
    }
    if ((hw2 & 0x5000u) == 0) {  // B<cond>.W
      d.sub = static_cast<uint8_t>((hw1 >> 6) & 0xFu);
      if (d.sub >= 14) return unsupported();
      d.op = Op::kBranchCond;
      d.imm = sign_extend((s << 20) | (j2 << 19) | (j1 << 18) | ((hw1 & 0x3Fu) << 12) | ((hw2 & 0x7FFu) << 1), 21);
      return d;
    }
    return unsupported();
  }
  if ((hw1 & 0xFA00u) == 0xF000u) {  // data processing, modified immediate
    d.rn = hw1 & 0xFu, d.rd = (hw2 >> 8) & 0xFu;
    d.sub = static_cast<uint8_t>((hw1 >> 5) & 0xFu);
    if (d.rn == 15 && d.sub != 2 && d.sub != 3) return unsupported();
    const uint32_t imm12 = ((hw1 & 0x400u) << 1) | ((hw2 >> 4) & 0x700u) | (hw2 & 0xFFu);
    // ThumbExpandImm_C: a rotated constant sets the carry from its top bit, the others keep it.
    const Result with_carry_clear = expand_imm(imm12, false);
    const Result with_carry_set = expand_imm(imm12, true);
    d.imm = with_carry_clear.value;
    d.flag = with_carry_clear.carry == with_carry_set.carry;
    d.setflags = hw1 & 0x10u;
    if (!dp_supported(d.sub, d.setflags, d.rd)) return unsupported();
    d.op = Op::kDpImm;
  } else if ((hw1 & 0xFA00u) == 0xF200u) {  // plain binary immediate
    d.rn = hw1 & 0xFu, d.rd = (hw2 >> 8) & 0xFu;
    const uint32_t imm12 = ((hw1 & 0x400u) << 1) | ((hw2 >> 4) & 0x700u) | (hw2 & 0xFFu);
    if (d.rd == 15) return unsupported();
    switch ((hw1 >> 4) & 0x1Fu) {
      case 0x00: d.op = d.rn == 15 ? Op::kUnsupported : Op::kAddw; d.imm = imm12; break;
      case 0x0A: d.op = d.rn == 15 ? Op::kUnsupported : Op::kSubw; d.imm = imm12; break;
      case 0x04: d.op = Op::kMovw; d.imm = (uint32_t{d.rn} << 12) | imm12; break;
      case 0x0C: d.op = Op::kMovt; d.imm = (uint32_t{d.rn} << 12) | imm12; break;
      default: return unsupported();
    }
  } else if ((hw1 & 0xFE00u) == 0xEA00u) {  // data processing, shifted register
    d.rn = hw1 & 0xFu, d.rd = (hw2 >> 8) & 0xFu, d.rm = hw2 & 0xFu;
    d.sub = static_cast<uint8_t>((hw1 >> 5) & 0xFu);
    if ((hw2 & 0x8000u) || d.rm == 15 || (d.rn == 15 && d.sub != 2 && d.sub != 3)) return unsupported();
    d.shift = static_cast<uint8_t>(((hw2 >> 10) & 0x1Cu) | ((hw2 >> 6) & 3u));
    d.shift_type = (hw2 >> 4) & 3u;
    d.setflags = hw1 & 0x10u;
    if (!dp_supported(d.sub, d.setflags, d.rd)) return unsupported();
    d.op = Op::kDpReg;
  } else if ((hw1 & 0xFF80u) == 0xFA00u && (hw2 & 0xF0F0u) == 0xF000u) {  // LSL/LSR/ASR/ROR (register)
    d.rd = (hw2 >> 8) & 0xFu, d.rn = hw1 & 0xFu, d.rm = hw2 & 0xFu;
    if (d.rd == 15 || d.rn == 15 || d.rm == 15) return unsupported();
    d.shift_type = (hw1 >> 5) & 3u;
    d.setflags = hw1 & 0x10u;
    d.op = Op::kShiftReg;
  } else if ((hw1 & 0xFFF0u) == 0xFAB0u && (hw2 & 0xF0F0u) == 0xF080u) {  // CLZ
    d.rd = (hw2 >> 8) & 0xFu, d.rm = hw2 & 0xFu;
    if (d.rd == 15 || d.rm == 15) return unsupported();
    d.op = Op::kClz;
  } else if ((hw1 == 0xFA0Fu || hw1 == 0xFA1Fu || hw1 == 0xFA4Fu || hw1 == 0xFA5Fu) && (hw2 & 0xF0C0u) == 0xF080u) {
    // SXTH, UXTH, SXTB, UXTB (with rotation)
    d.rd = (hw2 >> 8) & 0xFu, d.rm = hw2 & 0xFu;
    if (d.rd == 15 || d.rm == 15) return unsupported();
    d.shift = static_cast<uint8_t>(((hw2 >> 4) & 3u) * 8);
    d.size = (hw1 & 0x40u) ? 1 : 2;
    d.is_signed = !(hw1 & 0x10u);
    d.op = Op::kExtend32;
  } else if ((hw1 & 0xFFF0u) == 0xFB00u && (hw2 & 0xF0F0u) == 0xF000u) {  // MUL
    d.rd = (hw2 >> 8) & 0xFu, d.rn = hw1 & 0xFu, d.rm = hw2 & 0xFu;
    if (d.rd == 15 || d.rn == 15 || d.rm == 15) return unsupported();
    d.op = Op::kMul;
  } else if ((hw1 & 0xFE00u) == 0xF800u) {
    return decode_load_store32(hw1, hw2);
  } else if ((hw1 & 0xFE40u) == 0xE840u && (hw1 & 0x0120u) != 0) {  // LDRD, STRD (immediate)
    d.rn = hw1 & 0xFu, d.rd = (hw2 >> 12) & 0xFu, d.rm = (hw2 >> 8) & 0xFu;
    d.pre = hw1 & 0x100u, d.up = hw1 & 0x80u, d.writeback = hw1 & 0x20u, d.flag = hw1 & 0x10u;
    if (d.rn == 15 || d.rd == 15 || d.rm == 15 || (d.writeback && (d.rn == d.rd || d.rn == d.rm))) return unsupported();
    d.imm = (hw2 & 0xFFu) * 4;
    d.op = Op::kLdrdStrd;
  } else if ((hw1 & 0xFE50u) == 0xE810u || (hw1 & 0xFE50u) == 0xE800u) {  // LDM/STM .W: IA or DB
    d.rn = hw1 & 0xFu;
    d.sub = static_cast<uint8_t>((hw1 >> 7) & 3u);
    d.writeback = hw1 & 0x20u, d.flag = hw1 & 0x10u;
    d.imm = hw2;
    const uint32_t list = hw2;
    // The base written back and also in the list: the core does not define the result.
    if ((d.sub != 1 && d.sub != 2) || d.rn == 15 || popcount16(hw2) < 2 || (d.writeback && (list >> d.rn & 1u)) || (list & 0x2000u) || (!d.flag && (list & 0x8000u)) ||
        (d.flag && (list & 0xC000u) == 0xC000u))
      return unsupported();
    d.op = Op::kLdmStm;
  } else {
    return unsupported();
  }
  return d;
}

}  // namespace

Instruction old_decode(uint16_t hw1, uint16_t hw2) {
  const unsigned len = length(hw1);
  Instruction in;
  static_cast<Decoded&>(in) = len == 2 ? decode16(hw1) : decode32(hw1, hw2);
  in.length = static_cast<uint8_t>(len);
  in.memory = mem_operand(hw1, hw2, len);
  in.cost = old_instruction_cost(hw1, hw2, len);
  in.writes_memory = may_write_memory(hw1, len);
  in.fp = len == 4 && is_fp(hw1, hw2);
  return in;
}

}  // namespace sim::thumb::legacy
