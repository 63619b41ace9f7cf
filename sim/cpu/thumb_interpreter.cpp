#include "thumb_interpreter.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "thumb.h"

// Semantics from the ARMv7-M Architecture Reference Manual, A6/A7 (pseudocode of each encoding).
namespace sim::thumb {
namespace {

struct Result {
  uint32_t value;
  bool carry;
};

uint32_t ror(uint32_t x, unsigned n) { return n % 32 == 0 ? x : (x >> (n % 32)) | (x << (32 - n % 32)); }

// AddWithCarry: the sum and its carry and overflow.
uint32_t add_with_carry(uint32_t x, uint32_t y, bool carry_in, bool* carry, bool* overflow) {
  const uint64_t unsigned_sum = uint64_t{x} + y + (carry_in ? 1 : 0);
  const int64_t signed_sum = int64_t{static_cast<int32_t>(x)} + static_cast<int32_t>(y) + (carry_in ? 1 : 0);
  const auto result = static_cast<uint32_t>(unsigned_sum);
  *carry = (unsigned_sum >> 32) != 0;
  *overflow = int64_t{static_cast<int32_t>(result)} != signed_sum;
  return result;
}

// Shift_C with an immediate amount as the encoding gives it (type 0 LSL, 1 LSR, 2 ASR, 3 ROR/RRX).
Result shift_imm(uint32_t x, unsigned type, unsigned imm5, bool carry_in) {
  switch (type) {
    case 0:
      if (imm5 == 0) return {x, carry_in};
      return {x << imm5, ((x >> (32 - imm5)) & 1u) != 0};
    case 1: {
      const unsigned n = imm5 == 0 ? 32 : imm5;
      return {n == 32 ? 0u : x >> n, ((x >> (n - 1)) & 1u) != 0};
    }
    case 2: {
      const unsigned n = imm5 == 0 ? 32 : imm5;
      const auto sx = static_cast<int32_t>(x);
      return {static_cast<uint32_t>(n == 32 ? (sx < 0 ? -1 : 0) : sx >> n), ((x >> (n - 1)) & 1u) != 0};
    }
    default:
      if (imm5 == 0) return {(carry_in ? 0x80000000u : 0u) | (x >> 1), (x & 1u) != 0};  // RRX
      return {ror(x, imm5), (ror(x, imm5) >> 31) != 0};
  }
}

// Shift_C by a register amount (its bottom byte).
Result shift_reg(uint32_t x, unsigned type, uint32_t amount, bool carry_in) {
  amount &= 0xFFu;
  if (amount == 0) return {x, carry_in};
  switch (type) {
    case 0:
      if (amount < 32) return {x << amount, ((x >> (32 - amount)) & 1u) != 0};
      return {0u, amount == 32 ? (x & 1u) != 0 : false};
    case 1:
      if (amount < 32) return {x >> amount, ((x >> (amount - 1)) & 1u) != 0};
      return {0u, amount == 32 ? (x >> 31) != 0 : false};
    case 2: {
      const auto sx = static_cast<int32_t>(x);
      if (amount < 32) return {static_cast<uint32_t>(sx >> amount), ((x >> (amount - 1)) & 1u) != 0};
      return {static_cast<uint32_t>(sx < 0 ? -1 : 0), (x >> 31) != 0};
    }
    default: {
      const uint32_t r = ror(x, amount);
      return {r, (r >> 31) != 0};
    }
  }
}

// ThumbExpandImm_C.
Result expand_imm(uint32_t imm12, bool carry_in) {
  const uint32_t imm8 = imm12 & 0xFFu;
  if ((imm12 >> 10) == 0) {
    switch ((imm12 >> 8) & 3u) {
      case 0: return {imm8, carry_in};
      case 1: return {imm8 | (imm8 << 16), carry_in};
      case 2: return {(imm8 << 8) | (imm8 << 24), carry_in};
      default: return {imm8 | (imm8 << 8) | (imm8 << 16) | (imm8 << 24), carry_in};
    }
  }
  const uint32_t value = ror(0x80u | (imm12 & 0x7Fu), (imm12 >> 7) & 0x1Fu);
  return {value, (value >> 31) != 0};
}

[[gnu::always_inline]] inline bool condition(const Core& c, unsigned cond) { return condition_holds(c, cond); }

void set_nz(Core& c, uint32_t v) {
  c.n = (v >> 31) != 0;
  c.z = v == 0;
}

uint32_t sign_extend(uint32_t v, unsigned bits) {
  const uint32_t m = 1u << (bits - 1);
  return (v ^ m) - m;
}

[[gnu::always_inline]] inline bool load(Memory& mem, uint32_t address, unsigned size, bool is_signed, uint32_t* out) {
  uint32_t v = 0;
  bool direct = false;
  for (const Memory::Window& w : mem.windows) {
    const uint32_t offset = address - w.base;
    if (offset < w.size && w.size - offset >= size) {
      std::memcpy(&v, w.bytes + offset, size);
      direct = true;
      break;
    }
  }
  if (!direct && !mem.load(address, size, &v)) return false;
  *out = is_signed && size < 4 ? sign_extend(v, size * 8) : v;
  return true;
}

// The data-processing operations shared by the 32-bit immediate and shifted-register forms.
// `op` is the encoding's op field; false for one this interpreter does not do.
bool data_processing(Core& c, unsigned op, bool s, unsigned rd, uint32_t rn_value, bool rn_is_pc, Result operand) {
  uint32_t result = 0;
  bool carry = operand.carry, overflow = c.v;
  bool logical = true, write = true;
  switch (op) {
    case 0: result = rn_value & operand.value; write = rd != 15; if (rd == 15 && !s) return false; break;  // AND, TST
    case 1: result = rn_value & ~operand.value; break;                                                   // BIC
    case 2: result = (rn_is_pc ? 0u : rn_value) | operand.value; break;                                  // ORR, MOV
    case 3: result = (rn_is_pc ? 0u : rn_value) | ~operand.value; break;                                 // ORN, MVN
    case 4: result = rn_value ^ operand.value; write = rd != 15; if (rd == 15 && !s) return false; break;  // EOR, TEQ
    case 8: result = add_with_carry(rn_value, operand.value, false, &carry, &overflow); logical = false;
      write = rd != 15; if (rd == 15 && !s) return false; break;                                          // ADD, CMN
    case 10: result = add_with_carry(rn_value, operand.value, c.c, &carry, &overflow); logical = false; break;   // ADC
    case 11: result = add_with_carry(rn_value, ~operand.value, c.c, &carry, &overflow); logical = false; break;  // SBC
    case 13: result = add_with_carry(rn_value, ~operand.value, true, &carry, &overflow); logical = false;
      write = rd != 15; if (rd == 15 && !s) return false; break;                                          // SUB, CMP
    case 14: result = add_with_carry(~rn_value, operand.value, true, &carry, &overflow); logical = false; break;  // RSB
    default: return false;
  }
  if (write && rd == 15) return false;  // a write to PC stays with the engine
  if (write) c.r[rd] = result;
  if (s) {
    set_nz(c, result);
    c.c = carry;
    if (!logical) c.v = overflow;
  }
  return true;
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
      default: d.op = Op::kBx; d.flag = hw & 0x80u; break;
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
    } else if ((hw & 0xFE00u) == 0xB400u) {  // PUSH
      d.op = Op::kPush;
      d.imm = (hw & 0xFFu) | ((hw & 0x100u) ? 0x4000u : 0u);
    } else if ((hw & 0xFE00u) == 0xBC00u) {  // POP
      d.op = Op::kPop;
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
  if (size == 8 || d.rd == 15 || (d.rn == 15 && !d.flag) || (!d.flag && d.is_signed)) return unsupported();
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
    if (d.writeback && (d.rn == d.rd || d.rn == 15)) return unsupported();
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
    if (d.rm == 15 || (d.rn == 15 && d.sub != 2 && d.sub != 3)) return unsupported();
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
    if ((d.sub != 1 && d.sub != 2) || d.rn == 15 || list == 0 || (list & 0x2000u) || (!d.flag && (list & 0x8000u)) ||
        (d.flag && (list & 0xC000u) == 0xC000u))
      return unsupported();
    d.op = Op::kLdmStm;
  } else {
    return unsupported();
  }
  return d;
}

void set_nzcv(Core& c, uint32_t r, bool carry, bool overflow) {
  set_nz(c, r);
  c.c = carry;
  c.v = overflow;
}

// The 16-bit arithmetic and logic forms that set the flags only outside an IT block.
bool sets_flags_outside_it_only(const Decoded& d) {
  switch (d.op) {
    case Op::kShiftImm:
    case Op::kAddSub3: return true;
    case Op::kImm8: return d.sub != 1;                            // CMP sets them anyway
    case Op::kDp16: return d.sub != 8 && d.sub != 10 && d.sub != 11;  // TST, CMP, CMN too
    default: return false;
  }
}

// Loads and stores of several registers: rarer than the rest, kept out of its way.
[[gnu::noinline]] Step transfer_multiple(Core& c, Memory& mem, const Decoded& d) {
  const uint32_t pc = c.r[15];
  switch (d.op) {
    case Op::kPush: {
      const uint32_t list = d.imm;
      uint32_t address = c.r[13] - 4 * static_cast<uint32_t>(__builtin_popcount(list));
      if (address & 3u) return Step::kUnsupported;  // multiple transfers fault when unaligned
      const uint32_t sp = address;
      for (unsigned i = 0; i < 16; ++i)
        if (list & (1u << i)) {
          if (!mem.store(address, 4, c.r[i])) return Step::kRefused;
          address += 4;
        }
      c.r[13] = sp;
      break;
    }
    case Op::kPop: {
      const uint32_t list = d.imm;
      uint32_t address = c.r[13];
      if (address & 3u) return Step::kUnsupported;
      uint32_t values[16] = {};
      for (unsigned i = 0; i < 16; ++i)
        if (list & (1u << i)) {
          if (!load(mem, address, 4, false, &values[i])) return Step::kRefused;
          address += 4;
        }
      if ((list & 0x8000u) && (values[15] & 1u) == 0) return Step::kUnsupported;
      for (unsigned i = 0; i < 15; ++i)
        if (list & (1u << i)) c.r[i] = values[i];
      c.r[13] = address;
      if (list & 0x8000u) {
        c.r[15] = values[15] & ~1u;
        return Step::kDone;
      }
      break;
    }
    case Op::kLdrdStrd: {
      const uint32_t offset_address = d.up ? c.r[d.rn] + d.imm : c.r[d.rn] - d.imm;
      const uint32_t address = d.pre ? offset_address : c.r[d.rn];
      if (address & 3u) return Step::kUnsupported;
      if (d.flag) {
        uint32_t a = 0, b = 0;
        if (!load(mem, address, 4, false, &a) || !load(mem, address + 4, 4, false, &b)) return Step::kRefused;
        c.r[d.rd] = a;
        c.r[d.rm] = b;
      } else if (!mem.store(address, 4, c.r[d.rd]) || !mem.store(address + 4, 4, c.r[d.rm])) {
        return Step::kRefused;
      }
      if (d.writeback) c.r[d.rn] = offset_address;
      break;
    }
    case Op::kLdmStm: {
      const unsigned rn = d.rn;
      const uint32_t list = d.imm;
      const uint32_t count = static_cast<uint32_t>(__builtin_popcount(list));
      uint32_t address = d.sub == 1 ? c.r[rn] : c.r[rn] - 4 * count;
      if (address & 3u) return Step::kUnsupported;
      const uint32_t final_base = d.sub == 1 ? c.r[rn] + 4 * count : c.r[rn] - 4 * count;
      uint32_t values[16] = {};
      for (unsigned i = 0; i < 16; ++i)
        if (list & (1u << i)) {
          if (d.flag) {
            if (!load(mem, address, 4, false, &values[i])) return Step::kRefused;
          } else if (!mem.store(address, 4, c.r[i])) {
            return Step::kRefused;
          }
          address += 4;
        }
      if (d.flag && (list & 0x8000u) && (values[15] & 1u) == 0) return Step::kUnsupported;
      if (d.writeback && !(d.flag && (list & (1u << rn)))) c.r[rn] = final_base;
      if (d.flag) {
        for (unsigned i = 0; i < 15; ++i)
          if (list & (1u << i)) c.r[i] = values[i];
        if (list & 0x8000u) {
          c.r[15] = values[15] & ~1u;
          return Step::kDone;
        }
      }
      break;
    }
    default:
      return Step::kUnsupported;
  }
  c.r[15] = pc + d.length;
  return Step::kDone;
}

[[gnu::always_inline]] inline Step execute_plain(Core& c, Memory& mem, const Decoded& d) {
  const uint32_t pc = c.r[15];
  bool carry = false, overflow = false;
  switch (d.op) {
    case Op::kUnsupported:
      return Step::kUnsupported;
    case Op::kNop:
      break;
    case Op::kIt:
      c.itstate = static_cast<uint8_t>(d.imm);
      break;
    case Op::kShiftImm: {
      const Result r = shift_imm(c.r[d.rm], d.shift_type, d.shift, c.c);
      c.r[d.rd] = r.value;
      set_nz(c, r.value);
      c.c = r.carry;
      break;
    }
    case Op::kAddSub3: {
      const uint32_t operand = d.flag ? d.imm : c.r[d.rm];
      const bool sub = d.sub != 0;
      const uint32_t r = add_with_carry(c.r[d.rn], sub ? ~operand : operand, sub, &carry, &overflow);
      c.r[d.rd] = r;
      set_nzcv(c, r, carry, overflow);
      break;
    }
    case Op::kImm8:
      switch (d.sub) {
        case 0: c.r[d.rd] = d.imm; set_nz(c, d.imm); break;
        case 1: {
          const uint32_t r = add_with_carry(c.r[d.rd], ~d.imm, true, &carry, &overflow);
          set_nzcv(c, r, carry, overflow);
          break;
        }
        case 2: {
          const uint32_t r = add_with_carry(c.r[d.rd], d.imm, false, &carry, &overflow);
          c.r[d.rd] = r;
          set_nzcv(c, r, carry, overflow);
          break;
        }
        default: {
          const uint32_t r = add_with_carry(c.r[d.rd], ~d.imm, true, &carry, &overflow);
          c.r[d.rd] = r;
          set_nzcv(c, r, carry, overflow);
          break;
        }
      }
      break;
    case Op::kDp16: {
      const uint32_t a = c.r[d.rd], b = c.r[d.rm];
      uint32_t r = 0;
      bool write = true;
      switch (d.sub) {
        case 0: r = a & b; set_nz(c, r); break;
        case 1: r = a ^ b; set_nz(c, r); break;
        case 2: case 3: case 4: case 7: {
          static constexpr unsigned kType[8] = {0, 0, 0, 1, 2, 0, 0, 3};
          const Result s = shift_reg(a, kType[d.sub & 7u], b, c.c);
          r = s.value; set_nz(c, r); c.c = s.carry;
          break;
        }
        case 5: r = add_with_carry(a, b, c.c, &carry, &overflow); set_nzcv(c, r, carry, overflow); break;
        case 6: r = add_with_carry(a, ~b, c.c, &carry, &overflow); set_nzcv(c, r, carry, overflow); break;
        case 8: set_nz(c, a & b); write = false; break;
        case 9: r = add_with_carry(~b, 0, true, &carry, &overflow); set_nzcv(c, r, carry, overflow); break;
        case 10: r = add_with_carry(a, ~b, true, &carry, &overflow); set_nzcv(c, r, carry, overflow); write = false; break;
        case 11: r = add_with_carry(a, b, false, &carry, &overflow); set_nzcv(c, r, carry, overflow); write = false; break;
        case 12: r = a | b; set_nz(c, r); break;
        case 13: r = a * b; set_nz(c, r); break;
        case 14: r = a & ~b; set_nz(c, r); break;
        default: r = ~b; set_nz(c, r); break;
      }
      if (write) c.r[d.rd] = r;
      break;
    }
    case Op::kAddHigh:
      c.r[d.rd] += d.rm == 15 ? pc + 4 : c.r[d.rm];
      break;
    case Op::kCmpHigh: {
      const uint32_t m = d.rm == 15 ? pc + 4 : c.r[d.rm];
      const uint32_t r = add_with_carry(d.rn == 15 ? pc + 4 : c.r[d.rn], ~m, true, &carry, &overflow);
      set_nzcv(c, r, carry, overflow);
      break;
    }
    case Op::kMovHigh:
      c.r[d.rd] = d.rm == 15 ? pc + 4 : c.r[d.rm];
      break;
    case Op::kBx: {
      const uint32_t m = d.rm == 15 ? pc + 4 : c.r[d.rm];
      if ((m & 1u) == 0) return Step::kUnsupported;  // would leave Thumb state
      if (d.flag) c.r[14] = (pc + 2) | 1u;
      c.r[15] = m & ~1u;
      return Step::kDone;
    }
    case Op::kLdrLiteral:
      if (!load(mem, ((pc + 4) & ~3u) + d.imm, 4, false, &c.r[d.rd])) return Step::kRefused;
      break;
    case Op::kLdStReg16: {
      const uint32_t address = c.r[d.rn] + c.r[d.rm];
      const unsigned rt = d.rd;
      switch (d.sub) {
        case 0: if (!mem.store(address, 4, c.r[rt])) return Step::kRefused; break;
        case 1: if (!mem.store(address, 2, c.r[rt] & 0xFFFFu)) return Step::kRefused; break;
        case 2: if (!mem.store(address, 1, c.r[rt] & 0xFFu)) return Step::kRefused; break;
        case 3: if (!load(mem, address, 1, true, &c.r[rt])) return Step::kRefused; break;
        case 4: if (!load(mem, address, 4, false, &c.r[rt])) return Step::kRefused; break;
        case 5: if (!load(mem, address, 2, false, &c.r[rt])) return Step::kRefused; break;
        case 6: if (!load(mem, address, 1, false, &c.r[rt])) return Step::kRefused; break;
        default: if (!load(mem, address, 2, true, &c.r[rt])) return Step::kRefused; break;
      }
      break;
    }
    case Op::kLdStImm: {
      const uint32_t address = c.r[d.rn] + d.imm;
      if (d.flag) {
        if (!load(mem, address, d.size, false, &c.r[d.rd])) return Step::kRefused;
      } else {
        const uint32_t mask = d.size == 4 ? 0xFFFFFFFFu : (1u << (d.size * 8)) - 1;
        if (!mem.store(address, d.size, c.r[d.rd] & mask)) return Step::kRefused;
      }
      break;
    }
    case Op::kAdr:
      c.r[d.rd] = (d.flag ? c.r[13] : ((pc + 4) & ~3u)) + d.imm;
      break;
    case Op::kAdjustSp:
      c.r[13] += d.imm;
      break;
    case Op::kCbz:
      if ((c.r[d.rn] == 0) != d.flag) {
        c.r[15] = pc + 4 + d.imm;
        return Step::kDone;
      }
      break;
    case Op::kExtend16: {
      static constexpr unsigned kBits[4] = {16, 8, 16, 8};
      const uint32_t v = c.r[d.rm] & ((1u << kBits[d.sub]) - 1);
      c.r[d.rd] = d.sub < 2 ? sign_extend(v, kBits[d.sub]) : v;
      break;
    }
    case Op::kPush:
    case Op::kPop:
      return transfer_multiple(c, mem, d);
    case Op::kBranchCond:
      if (condition(c, d.sub)) {
        c.r[15] = pc + 4 + d.imm;
        return Step::kDone;
      }
      break;
    case Op::kBranch:
      if (d.flag) c.r[14] = (pc + 4) | 1u;
      c.r[15] = pc + 4 + d.imm;
      return Step::kDone;
    case Op::kDpImm: {
      const Result operand{d.imm, d.flag ? (d.imm >> 31) != 0 : c.c};
      if (!data_processing(c, d.sub, d.setflags, d.rd, d.rn == 15 ? 0 : c.r[d.rn], d.rn == 15, operand))
        return Step::kUnsupported;
      break;
    }
    case Op::kAddw: c.r[d.rd] = c.r[d.rn] + d.imm; break;
    case Op::kSubw: c.r[d.rd] = c.r[d.rn] - d.imm; break;
    case Op::kMovw: c.r[d.rd] = d.imm; break;
    case Op::kMovt: c.r[d.rd] = (c.r[d.rd] & 0xFFFFu) | (d.imm << 16); break;
    case Op::kDpReg: {
      const Result operand = shift_imm(c.r[d.rm], d.shift_type, d.shift, c.c);
      if (!data_processing(c, d.sub, d.setflags, d.rd, d.rn == 15 ? 0 : c.r[d.rn], d.rn == 15, operand))
        return Step::kUnsupported;
      break;
    }
    case Op::kShiftReg: {
      const Result r = shift_reg(c.r[d.rn], d.shift_type, c.r[d.rm], c.c);
      c.r[d.rd] = r.value;
      if (d.setflags) {
        set_nz(c, r.value);
        c.c = r.carry;
      }
      break;
    }
    case Op::kClz:
      c.r[d.rd] = c.r[d.rm] == 0 ? 32u : static_cast<uint32_t>(__builtin_clz(c.r[d.rm]));
      break;
    case Op::kExtend32: {
      const uint32_t v = ror(c.r[d.rm], d.shift) & (d.size == 1 ? 0xFFu : 0xFFFFu);
      c.r[d.rd] = d.is_signed ? sign_extend(v, d.size * 8u) : v;
      break;
    }
    case Op::kMul:
      c.r[d.rd] = c.r[d.rn] * c.r[d.rm];
      break;
    case Op::kLdSt32: {
      uint32_t address = 0, new_base = 0;
      switch (d.sub) {
        case 0: {  // literal
          const uint32_t base = (pc + 4) & ~3u;
          address = d.up ? base + d.imm : base - d.imm;
          break;
        }
        case 1: address = c.r[d.rn] + d.imm; break;
        case 2: address = c.r[d.rn] + (c.r[d.rm] << d.shift); break;
        default: {
          const uint32_t offset_address = d.up ? c.r[d.rn] + d.imm : c.r[d.rn] - d.imm;
          address = d.pre ? offset_address : c.r[d.rn];
          new_base = offset_address;
          break;
        }
      }
      if (d.flag) {
        uint32_t v = 0;
        if (!load(mem, address, d.size, d.is_signed, &v)) return Step::kRefused;
        if (d.writeback) c.r[d.rn] = new_base;
        c.r[d.rd] = v;
      } else {
        const uint32_t mask = d.size == 4 ? 0xFFFFFFFFu : (1u << (d.size * 8)) - 1;
        if (!mem.store(address, d.size, c.r[d.rd] & mask)) return Step::kRefused;
        if (d.writeback) c.r[d.rn] = new_base;
      }
      break;
    }
    case Op::kLdrdStrd:
    case Op::kLdmStm:
      return transfer_multiple(c, mem, d);
  }
  c.r[15] = pc + d.length;
  return Step::kDone;
}

}  // namespace

Decoded decode(uint16_t hw1, uint16_t hw2) { return length(hw1) == 2 ? decode16(hw1) : decode32(hw1, hw2); }

namespace {

[[gnu::always_inline]] inline Step execute_one(Core& c, Memory& mem, const Decoded& d) {
  if (c.itstate == 0) return execute_plain(c, mem, d);
  // Inside an IT block: the instruction runs only if its condition holds; ITSTATE then moves on
  // (ARMv7-M ITAdvance). A conditional branch, CBZ or another IT is not allowed there.
  if (d.op == Op::kIt || d.op == Op::kBranchCond || d.op == Op::kCbz || d.op == Op::kUnsupported)
    return Step::kUnsupported;
  const uint8_t it = c.itstate;
  Step step = Step::kDone;
  if (condition(c, it >> 4)) {
    const bool n = c.n, z = c.z, carry = c.c, v = c.v;
    step = execute_plain(c, mem, d);
    if (sets_flags_outside_it_only(d)) c.n = n, c.z = z, c.c = carry, c.v = v;
  } else {
    c.r[15] += d.length;
  }
  if (step == Step::kDone) c.itstate = (it & 7u) == 0 ? 0 : static_cast<uint8_t>((it & 0xE0u) | ((it << 1) & 0x1Fu));
  return step;
}

}  // namespace

Step execute(Core& c, Memory& mem, const Decoded& d) { return execute_one(c, mem, d); }

namespace {

constexpr uint16_t reg(unsigned r) { return static_cast<uint16_t>(1u << r); }
constexpr uint16_t kSpBit = reg(13), kLrBit = reg(14), kPcBit = reg(15);

// The 32-bit data-processing opcodes that set N and Z only, C from the shifter, and keep V.
bool logical_opcode(unsigned op) { return op <= 4; }
// ADC and SBC: the carry is an operand.
bool carry_opcode(unsigned op) { return op == 10 || op == 11; }

constexpr uint8_t kNZ = kFlagN | kFlagZ;

// The 16-bit data-processing forms, by opcode: TST, CMP, CMN write no register; NEG and MVN
// take only rm; ADC and SBC take the carry; the arithmetic ones set all four flags, the shifts
// N, Z and C (kept for an amount of 0, so they read it), the rest N and Z.
void dp16_use(const Decoded& d, bool flags_set, RegisterUse& u) {
  const unsigned op = d.sub;
  const bool compare = op == 8 || op == 10 || op == 11;
  const bool only_rm = op == 9 || op == 15;
  const bool all_flags = op == 5 || op == 6 || op == 9 || op == 10 || op == 11;
  const bool shift = op == 2 || op == 3 || op == 4 || op == 7;
  u.reads = static_cast<uint16_t>(reg(d.rm) | (only_rm ? 0 : reg(d.rd)));
  if (!compare) u.writes = reg(d.rd);
  if (op == 5 || op == 6) u.flags_read = kFlagC;
  if (flags_set) {
    u.flags_written = all_flags ? kAllFlags : shift ? kNZ | kFlagC : kNZ;
    if (shift) u.flags_read = kFlagC;
  }
}

// The carry a 32-bit data-processing operand gives a logical opcode with setflags: a rotated
// constant's top bit, a shift's last bit out (RRX: bit 0), or C kept (an unrotated constant,
// LSL #0).
uint8_t operand_carry_written(const Decoded& d) {
  if (d.op == Op::kDpImm) return d.flag ? kFlagC : 0;
  return d.shift_type == 0 && d.shift == 0 ? 0 : kFlagC;
}

}  // namespace

RegisterUse register_use(const Decoded& d, bool in_it_block) {
  RegisterUse u;
  // The 16-bit forms that keep the flags inside an IT block.
  const bool flags_set = !(in_it_block && sets_flags_outside_it_only(d));
  switch (d.op) {
    case Op::kUnsupported:
      return RegisterUse{0xFFFFu, 0xFFFFu, 0xFFFFu, true, true, true, true, kAllFlags, kAllFlags};
    case Op::kNop:
    case Op::kIt:
      break;
    case Op::kShiftImm:  // N, Z, C (kept by LSLS #0, which is MOVS): V kept
      u.reads = reg(d.rm), u.writes = reg(d.rd);
      if (flags_set) u.flags_written = d.shift_type == 0 && d.shift == 0 ? kNZ : kNZ | kFlagC;
      break;
    case Op::kAddSub3:  // all four flags
      u.reads = static_cast<uint16_t>(reg(d.rn) | (d.flag ? 0 : reg(d.rm)));
      u.writes = reg(d.rd);
      if (flags_set) u.flags_written = kAllFlags;
      break;
    case Op::kImm8:  // MOVS sets N and Z; CMP, ADDS, SUBS all four
      if (d.sub != 0) u.reads = reg(d.rd);
      if (d.sub != 1) u.writes = reg(d.rd);
      if (flags_set) u.flags_written = d.sub == 0 ? kNZ : kAllFlags;
      break;
    case Op::kDp16:
      dp16_use(d, flags_set, u);
      break;
    case Op::kAddHigh:
      u.reads = static_cast<uint16_t>(reg(d.rd) | reg(d.rm)), u.writes = reg(d.rd);
      break;
    case Op::kCmpHigh:
      u.reads = static_cast<uint16_t>(reg(d.rn) | reg(d.rm));
      u.flags_written = kAllFlags;
      break;
    case Op::kMovHigh:
      u.reads = reg(d.rm), u.writes = reg(d.rd);
      break;
    case Op::kBx:  // BLX leaves the return address, from PC, in LR
      u.reads = static_cast<uint16_t>(reg(d.rm) | (d.flag ? kPcBit : 0));
      u.writes = static_cast<uint16_t>(kPcBit | (d.flag ? kLrBit : 0));
      break;
    case Op::kLdrLiteral:
      u.reads = kPcBit, u.writes = reg(d.rd), u.reads_memory = true;
      break;
    case Op::kLdStReg16:  // forms 0-2 store
      u.reads = static_cast<uint16_t>(reg(d.rn) | reg(d.rm));
      if (d.sub < 3) u.stored = reg(d.rd), u.writes_memory = true;
      else u.writes = reg(d.rd), u.reads_memory = true;
      break;
    case Op::kLdStImm:
      u.reads = reg(d.rn);
      if (d.flag) u.writes = reg(d.rd), u.reads_memory = true;
      else u.stored = reg(d.rd), u.writes_memory = true;
      break;
    case Op::kAdr:
      u.reads = d.flag ? kSpBit : kPcBit, u.writes = reg(d.rd);
      break;
    case Op::kAdjustSp:
      u.reads = u.writes = kSpBit;
      break;
    case Op::kCbz:
      u.reads = reg(d.rn), u.writes = kPcBit;
      break;
    case Op::kExtend16:
    case Op::kClz:
    case Op::kExtend32:
      u.reads = reg(d.rm), u.writes = reg(d.rd);
      break;
    case Op::kPush:
      u.reads = u.writes = kSpBit;
      u.stored = static_cast<uint16_t>(d.imm);
      u.writes_memory = true;
      break;
    case Op::kPop:
      u.reads = kSpBit;
      u.writes = static_cast<uint16_t>(d.imm | kSpBit);
      u.reads_memory = true;
      break;
    case Op::kBranchCond:
      u.writes = kPcBit;
      u.flags_read = condition_flags(d.sub);
      break;
    case Op::kBranch:  // BL leaves the return address, from PC, in LR
      u.reads = d.flag ? kPcBit : 0;
      u.writes = static_cast<uint16_t>(kPcBit | (d.flag ? kLrBit : 0));
      break;
    case Op::kDpImm:
    case Op::kDpReg: {
      // rn 15 stands for zero (MOV, MVN); rd 15 for no destination (TST, TEQ, CMN, CMP).
      if (d.rn != 15) u.reads = reg(d.rn);
      if (d.op == Op::kDpReg) u.reads |= reg(d.rm);
      if (d.rd != 15) u.writes = reg(d.rd);
      const bool rrx = d.op == Op::kDpReg && d.shift_type == 3 && d.shift == 0;
      if (carry_opcode(d.sub) || rrx) u.flags_read = kFlagC;
      if (d.setflags) u.flags_written = logical_opcode(d.sub) ? kNZ | operand_carry_written(d) : kAllFlags;
      break;
    }
    case Op::kAddw:
    case Op::kSubw:
      u.reads = reg(d.rn), u.writes = reg(d.rd);
      break;
    case Op::kMovw:
      u.writes = reg(d.rd);
      break;
    case Op::kMovt:  // keeps the bottom half
      u.reads = u.writes = reg(d.rd);
      break;
    case Op::kShiftReg:  // N, Z, C (kept for a zero amount): V kept
    case Op::kMul:
      u.reads = static_cast<uint16_t>(reg(d.rn) | reg(d.rm)), u.writes = reg(d.rd);
      if (d.op == Op::kShiftReg && d.setflags) u.flags_read = kFlagC, u.flags_written = kNZ | kFlagC;
      break;
    case Op::kLdSt32:
      switch (d.sub) {
        case 0: u.reads = kPcBit; break;
        case 2: u.reads = static_cast<uint16_t>(reg(d.rn) | reg(d.rm)); break;
        default: u.reads = reg(d.rn); break;
      }
      if (d.writeback) u.writes = reg(d.rn);
      if (d.flag) u.writes |= reg(d.rd), u.reads_memory = true;
      else u.stored = reg(d.rd), u.writes_memory = true;
      break;
    case Op::kLdrdStrd: {
      const auto pair = static_cast<uint16_t>(reg(d.rd) | reg(d.rm));
      u.reads = reg(d.rn);
      if (d.writeback) u.writes = reg(d.rn);
      if (d.flag) u.writes |= pair, u.reads_memory = true;
      else u.stored = pair, u.writes_memory = true;
      break;
    }
    case Op::kLdmStm: {
      const auto list = static_cast<uint16_t>(d.imm);
      u.reads = reg(d.rn);
      if (d.writeback) u.writes = reg(d.rn);
      if (d.flag) u.writes |= list, u.reads_memory = true;
      else u.stored = list, u.writes_memory = true;
      break;
    }
  }
  // The flags as one: a flag kept while others are set is part of the result.
  u.writes_flags = u.flags_written != 0;
  u.reads_flags = u.flags_read != 0 || (u.writes_flags && u.flags_written != kAllFlags);
  return u;
}

size_t execute_block(Core& core, Memory& memory, const Decoded* instructions, size_t count, Step* stopped) {
  for (size_t i = 0; i < count; ++i) {
    const Step step = execute_one(core, memory, instructions[i]);
    if (step != Step::kDone) {
      *stopped = step;
      return i;
    }
  }
  *stopped = Step::kDone;
  return count;
}

size_t execute_trace(Core& core, Memory& memory, const Decoded* instructions, const uint32_t* addresses, size_t count,
                     Step* stopped) {
  *stopped = Step::kDone;
  for (size_t i = 0; i < count; ++i) {
    if (core.r[15] != addresses[i]) return i;
    const Step step = execute_one(core, memory, instructions[i]);
    if (step != Step::kDone) {
      *stopped = step;
      return i;
    }
  }
  return count;
}

namespace {

constexpr uint64_t kNever = ~uint64_t{0};
constexpr uint64_t kWrap = uint64_t{1} << 32;

// Where the flags come from in a counting pass: a constant added to or subtracted from a value
// that moves by `step` (+1 or -1) each pass; x is that value and r the result in this pass.
struct MovingFlags {
  enum class Kind { kFixed, kAdd, kSub, kUnknown } kind = Kind::kFixed;
  uint32_t x = 0, y = 0, r = 0;
  bool up = false;
};

// The first pass after this one (1, 2, ...) where Z, N or C differ from now.
uint64_t z_changes(uint32_t r, bool up) { return r == 0 ? 1 : up ? kWrap - r : r; }
uint64_t n_changes(uint32_t r, bool up) {
  const bool n = r >> 31;
  if (up) return n ? kWrap - r : uint64_t{0x80000000u} - r;
  return n ? uint64_t{r} - 0x7FFFFFFFu : uint64_t{r} + 1;
}
// C is x >= t (unsigned) as x moves: t = y for a subtraction, 2^32 - y for an addition.
uint64_t c_changes(const MovingFlags& f) {
  uint64_t t = f.y;
  if (f.kind == MovingFlags::Kind::kAdd) {
    if (f.y == 0) return kNever;  // never a carry
    t = kWrap - f.y;
  }
  if (t == 0) return kNever;  // always a carry
  const bool c = f.x >= t;
  if (f.up) return c ? kWrap - f.x : t - f.x;
  return c ? f.x - t + 1 : uint64_t{f.x} + 1;
}

// What a counting pass knows of each flag: whether the pass itself has set it, and from what
// (N and Z from the result in `nz`, C from `c`; V only whether it is fixed).
struct PassFlags {
  bool nz_set = false, c_set = false, v_set = false;
  MovingFlags nz, c;
  bool v_fixed = true;
};

uint64_t nz_condition(const PassFlags& f, bool z) {
  if (!f.nz_set || f.nz.kind == MovingFlags::Kind::kUnknown) return 0;
  if (f.nz.kind == MovingFlags::Kind::kFixed) return kNever;
  return z ? z_changes(f.nz.r, f.nz.up) : n_changes(f.nz.r, f.nz.up);
}
uint64_t c_condition(const PassFlags& f) {
  if (!f.c_set || f.c.kind == MovingFlags::Kind::kUnknown) return 0;
  return f.c.kind == MovingFlags::Kind::kFixed ? kNever : c_changes(f.c);
}
bool nzv_fixed(const PassFlags& f) {
  return f.nz_set && f.v_set && f.v_fixed && f.nz.kind == MovingFlags::Kind::kFixed;
}

// The first later pass where condition `cond` may differ; 0 when it cannot be told.
uint64_t condition_changes(const PassFlags& f, unsigned cond) {
  switch (cond >> 1) {
    case 0: return nz_condition(f, true);                         // EQ, NE
    case 1: return c_condition(f);                                // CS, CC
    case 2: return nz_condition(f, false);                        // MI, PL
    case 3: return f.v_set && f.v_fixed ? kNever : 0;             // VS, VC
    case 4: return std::min(c_condition(f), nz_condition(f, true));  // HI, LS
    case 5:                                                       // GE, LT
    case 6: return nzv_fixed(f) ? kNever : 0;                     // GT, LE
    default: return kNever;                                       // AL
  }
}

}  // namespace

CountedPass counted_pass(Core& core, Memory& memory, const Decoded* instructions, const uint32_t* addresses,
                         size_t count, const std::array<uint32_t, 15>& stride, const std::vector<MovingWord>& words) {
  CountedPass result;
  // The words the pass stores: how each moves, as it was at the start of the pass and as the
  // pass has left it so far.
  std::vector<MovingWord> word_now = words;
  auto word_at = [&](uint32_t address) -> MovingWord* {
    for (MovingWord& w : word_now)
      if (w.address == address) return &w;
    return nullptr;
  };
  auto touches_a_word = [&](uint32_t address, uint32_t size) {
    for (const MovingWord& w : word_now)
      if (address < w.address + 4 && w.address < address + size) return true;
    return false;
  };
  std::array<uint32_t, 16> s{};  // each register's move per pass, here in the pass
  for (int i = 0; i < 15; ++i) s[i] = stride[i];
  PassFlags flags;
  bool countable = true;
  uint64_t same = kNever;
  auto moves = [&](unsigned reg) { return reg != 15 && s[reg] != 0; };
  // An addition or subtraction: all four flags, following x if x moves by one.
  auto arithmetic_flags = [&](MovingFlags::Kind kind, unsigned x_reg, uint32_t x, uint32_t y, bool y_moves,
                              uint32_t r) {
    flags.nz_set = flags.c_set = flags.v_set = true;
    MovingFlags source;
    if (!moves(x_reg)) {
      source = y_moves ? MovingFlags{MovingFlags::Kind::kUnknown} : MovingFlags{};
    } else if (y_moves || (s[x_reg] != 1 && s[x_reg] != 0xFFFFFFFFu)) {
      source = MovingFlags{MovingFlags::Kind::kUnknown};
    } else {
      source = {kind, x, y, r, s[x_reg] == 1};
    }
    flags.nz = flags.c = source;
    flags.v_fixed = source.kind == MovingFlags::Kind::kFixed;
  };
  auto fixed_arithmetic_flags = [&] { arithmetic_flags(MovingFlags::Kind::kFixed, 15, 0, 0, false, 0); };
  // N and Z from fixed values; C and V left as they were.
  auto fixed_nz = [&] {
    flags.nz_set = true;
    flags.nz = MovingFlags{};
  };
  // C from a shifter, which may pass the incoming carry on: fixed only if that was.
  auto shifter_c = [&] {
    const bool was_fixed = flags.c_set && flags.c.kind == MovingFlags::Kind::kFixed;
    flags.c_set = true;
    flags.c = was_fixed ? MovingFlags{} : MovingFlags{MovingFlags::Kind::kUnknown};
  };
  // An operation that takes these registers and, moving, cannot be followed: only with fixed
  // inputs (and a fixed carry where it reads it) does it give a fixed result.
  auto fixed_inputs = [&](std::initializer_list<unsigned> regs, bool reads_carry) {
    for (unsigned r : regs)
      if (moves(r)) countable = false;
    if (reads_carry && (!flags.c_set || flags.c.kind != MovingFlags::Kind::kFixed)) countable = false;
  };
  // Data processing opcodes that set all four flags (the arithmetic ones); the logical ones set N
  // and Z, and C from the shifter.
  auto arithmetic = [](unsigned op) { return op == 8 || op == 10 || op == 11 || op == 13 || op == 14; };
  for (size_t i = 0; i < count; ++i) {
    if (core.r[15] != addresses[i]) {
      result.executed = i;
      return result;
    }
    const Decoded& d = instructions[i];
    const Core in = core;
    const Step step = execute_one(core, memory, d);
    if (step != Step::kDone) {
      result.executed = i;
      result.stopped = step;
      return result;
    }
    if (!countable) continue;
    if (in.itstate != 0) {
      countable = false;
      continue;
    }
    switch (d.op) {
      case Op::kNop:
        break;
      case Op::kLdrLiteral:
        s[d.rd] = 0;
        break;
      case Op::kImm8:
        if (d.sub == 0) {  // MOVS: N and Z
          s[d.rd] = 0;
          fixed_nz();
        } else {
          const uint32_t r = d.sub == 2 ? in.r[d.rd] + d.imm : in.r[d.rd] - d.imm;
          arithmetic_flags(d.sub == 2 ? MovingFlags::Kind::kAdd : MovingFlags::Kind::kSub, d.rd, in.r[d.rd], d.imm, false,
                           r);
        }
        break;
      case Op::kAddSub3: {
        const bool y_moves = !d.flag && moves(d.rm);
        const uint32_t y = d.flag ? d.imm : in.r[d.rm];
        arithmetic_flags(d.sub ? MovingFlags::Kind::kSub : MovingFlags::Kind::kAdd, d.rn, in.r[d.rn], y, y_moves,
                         core.r[d.rd]);
        s[d.rd] = d.sub ? s[d.rn] - (d.flag ? 0 : s[d.rm]) : s[d.rn] + (d.flag ? 0 : s[d.rm]);
        break;
      }
      case Op::kMovHigh:
        s[d.rd] = d.rm == 15 ? 0 : s[d.rm];
        break;
      case Op::kAddHigh:
        s[d.rd] += d.rm == 15 ? 0 : s[d.rm];
        break;
      case Op::kLdStImm: {
        if (moves(d.rn)) {
          countable = false;
          break;
        }
        const uint32_t address = in.r[d.rn] + d.imm;
        MovingWord* w = d.size == 4 ? word_at(address) : nullptr;
        if (w == nullptr && touches_a_word(address, d.size)) {
          countable = false;
        } else if (d.flag) {
          s[d.rd] = w != nullptr ? w->stride : 0;
        } else if (w == nullptr) {
          countable = false;  // a store the pass before did not make
        } else {
          w->stride = s[d.rd];
        }
        break;
      }
      case Op::kLdStReg16:
        if (d.sub < 3 || moves(d.rn) || moves(d.rm) || !words.empty()) countable = false;
        else s[d.rd] = 0;
        break;
      case Op::kLdSt32:
        if (!d.flag || moves(d.rn) || (d.sub == 2 && moves(d.rm)) || !words.empty()) countable = false;
        else s[d.rd] = 0;
        break;
      case Op::kBranch:
        if (d.flag) s[14] = 0;
        break;
      case Op::kBx:
        if (moves(d.rm)) countable = false;
        if (d.flag) s[14] = 0;
        break;
      case Op::kBranchCond:
        same = std::min(same, condition_changes(flags, d.sub));
        break;
      case Op::kCbz:
        if (moves(d.rn)) {
          if (s[d.rn] != 1 && s[d.rn] != 0xFFFFFFFFu) countable = false;
          else same = std::min(same, z_changes(in.r[d.rn], s[d.rn] == 1));
        }
        break;
      case Op::kDpImm:
      case Op::kDpReg:
        fixed_inputs({d.rn, d.op == Op::kDpReg ? d.rm : 15u}, d.sub == 10 || d.sub == 11);
        if (d.rd != 15) s[d.rd] = 0;
        if (d.setflags && arithmetic(d.sub)) fixed_arithmetic_flags();
        if (d.setflags && !arithmetic(d.sub)) fixed_nz(), shifter_c();
        break;
      case Op::kShiftImm:  // N, Z, C
      case Op::kExtend16:
      case Op::kExtend32:
      case Op::kClz:
        fixed_inputs({d.rm}, false);
        s[d.rd] = 0;
        if (d.op == Op::kShiftImm) fixed_nz(), shifter_c();
        break;
      case Op::kDp16:
        fixed_inputs({d.rd, d.rm}, d.sub == 5 || d.sub == 6);  // ADC, SBC read the carry
        if (d.sub != 8 && d.sub != 10 && d.sub != 11) s[d.rd] = 0;
        if (d.sub == 5 || d.sub == 6 || d.sub == 9 || d.sub == 10 || d.sub == 11) {
          fixed_arithmetic_flags();  // ADC, SBC, NEG, CMP, CMN
        } else {
          fixed_nz();  // the logical ones and MUL leave C alone, the shifts set it
          if (d.sub == 2 || d.sub == 3 || d.sub == 4 || d.sub == 7) shifter_c();
        }
        break;
      case Op::kShiftReg:
      case Op::kMul:
        fixed_inputs({d.rn, d.rm}, false);
        s[d.rd] = 0;
        if (d.setflags) fixed_nz(), shifter_c();
        break;
      case Op::kMovw:
        s[d.rd] = 0;
        break;
      case Op::kMovt:
      case Op::kAddw:
      case Op::kSubw:
        fixed_inputs({d.op == Op::kMovt ? d.rd : d.rn}, false);
        s[d.rd] = 0;
        break;
      default:  // stores, multiple transfers, IT, SP arithmetic: not followed
        countable = false;
        break;
    }
  }
  result.executed = count;
  // Passes repeat alike only if the pass moves every register and stored word as much as the
  // one before did.
  for (int i = 0; i < 15 && countable; ++i)
    if (s[i] != stride[i]) countable = false;
  for (size_t i = 0; i < words.size() && countable; ++i)
    if (word_now[i].stride != words[i].stride) countable = false;
  if (countable && same != 0) result.same_path_passes = same;
  return result;
}

Step step(Core& core, Memory& memory) {
  uint16_t hw1 = 0, hw2 = 0;
  if (!memory.fetch(core.r[15], &hw1, &hw2)) return Step::kRefused;
  return execute(core, memory, hw1, hw2);
}

}  // namespace sim::thumb
