#include "thumb_interpreter.h"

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

bool condition(const Core& c, unsigned cond) {
  switch (cond) {
    case 0: return c.z;
    case 1: return !c.z;
    case 2: return c.c;
    case 3: return !c.c;
    case 4: return c.n;
    case 5: return !c.n;
    case 6: return c.v;
    case 7: return !c.v;
    case 8: return c.c && !c.z;
    case 9: return !c.c || c.z;
    case 10: return c.n == c.v;
    case 11: return c.n != c.v;
    case 12: return !c.z && c.n == c.v;
    case 13: return c.z || c.n != c.v;
    default: return true;
  }
}

void set_nz(Core& c, uint32_t v) {
  c.n = (v >> 31) != 0;
  c.z = v == 0;
}

uint32_t sign_extend(uint32_t v, unsigned bits) {
  const uint32_t m = 1u << (bits - 1);
  return (v ^ m) - m;
}

bool load(Memory& mem, uint32_t address, unsigned size, bool is_signed, uint32_t* out) {
  uint32_t v = 0;
  if (!mem.load(address, size, &v)) return false;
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

Step step16(Core& c, Memory& mem, uint16_t hw) {
  const uint32_t pc = c.r[15];
  const uint32_t next = pc + 2;
  auto lo = [&](unsigned shift) { return (hw >> shift) & 7u; };
  bool carry = false, overflow = false;
  if (hw < 0x1800u) {  // LSL, LSR, ASR (immediate)
    const Result r = shift_imm(c.r[lo(3)], hw >> 11, (hw >> 6) & 0x1Fu, c.c);
    c.r[lo(0)] = r.value;
    set_nz(c, r.value);
    c.c = r.carry;
  } else if (hw < 0x2000u) {  // ADD/SUB register or 3-bit immediate
    const uint32_t operand = (hw & 0x0400u) ? lo(6) : c.r[lo(6)];
    const bool sub = hw & 0x0200u;
    const uint32_t r = add_with_carry(c.r[lo(3)], sub ? ~operand : operand, sub, &carry, &overflow);
    c.r[lo(0)] = r;
    set_nz(c, r);
    c.c = carry;
    c.v = overflow;
  } else if (hw < 0x4000u) {  // MOV, CMP, ADD, SUB with an 8-bit immediate
    const unsigned rd = lo(8);
    const uint32_t imm = hw & 0xFFu;
    switch ((hw >> 11) & 3u) {
      case 0: c.r[rd] = imm; set_nz(c, imm); break;
      case 1: {
        const uint32_t r = add_with_carry(c.r[rd], ~imm, true, &carry, &overflow);
        set_nz(c, r); c.c = carry; c.v = overflow;
        break;
      }
      case 2: {
        const uint32_t r = add_with_carry(c.r[rd], imm, false, &carry, &overflow);
        c.r[rd] = r; set_nz(c, r); c.c = carry; c.v = overflow;
        break;
      }
      default: {
        const uint32_t r = add_with_carry(c.r[rd], ~imm, true, &carry, &overflow);
        c.r[rd] = r; set_nz(c, r); c.c = carry; c.v = overflow;
        break;
      }
    }
  } else if (hw < 0x4400u) {  // data processing, register
    const unsigned rdn = lo(0), rm = lo(3);
    const uint32_t a = c.r[rdn], b = c.r[rm];
    uint32_t r = 0;
    bool write = true;
    switch ((hw >> 6) & 0xFu) {
      case 0: r = a & b; set_nz(c, r); break;
      case 1: r = a ^ b; set_nz(c, r); break;
      case 2: case 3: case 4: case 7: {
        static constexpr unsigned kType[8] = {0, 0, 0, 1, 2, 0, 0, 3};
        const Result s = shift_reg(a, kType[(hw >> 6) & 7u], b, c.c);
        r = s.value; set_nz(c, r); c.c = s.carry;
        break;
      }
      case 5: r = add_with_carry(a, b, c.c, &carry, &overflow); set_nz(c, r); c.c = carry; c.v = overflow; break;
      case 6: r = add_with_carry(a, ~b, c.c, &carry, &overflow); set_nz(c, r); c.c = carry; c.v = overflow; break;
      case 8: set_nz(c, a & b); write = false; break;
      case 9: r = add_with_carry(~b, 0, true, &carry, &overflow); set_nz(c, r); c.c = carry; c.v = overflow; break;
      case 10: r = add_with_carry(a, ~b, true, &carry, &overflow); set_nz(c, r); c.c = carry; c.v = overflow; write = false; break;
      case 11: r = add_with_carry(a, b, false, &carry, &overflow); set_nz(c, r); c.c = carry; c.v = overflow; write = false; break;
      case 12: r = a | b; set_nz(c, r); break;
      case 13: r = a * b; set_nz(c, r); break;
      case 14: r = a & ~b; set_nz(c, r); break;
      default: r = ~b; set_nz(c, r); break;
    }
    if (write) c.r[rdn] = r;
  } else if (hw < 0x4800u) {  // ADD/CMP/MOV (high registers), BX, BLX
    const unsigned rm = (hw >> 3) & 0xFu;
    const unsigned rdn = (hw & 7u) | ((hw >> 4) & 8u);
    const uint32_t m = rm == 15 ? pc + 4 : c.r[rm];
    switch ((hw >> 8) & 3u) {
      case 0:
        if (rdn >= 13) return Step::kUnsupported;
        c.r[rdn] += m;
        break;
      case 1: {
        const uint32_t r = add_with_carry(rdn == 15 ? pc + 4 : c.r[rdn], ~m, true, &carry, &overflow);
        set_nz(c, r); c.c = carry; c.v = overflow;
        break;
      }
      case 2:
        if (rdn >= 13) return Step::kUnsupported;
        c.r[rdn] = m;
        break;
      default:
        if ((m & 1u) == 0) return Step::kUnsupported;  // would leave Thumb state
        if (hw & 0x80u) c.r[14] = next | 1u;
        c.r[15] = m & ~1u;
        return Step::kDone;
    }
  } else if (hw < 0x5000u) {  // LDR (literal)
    if (!load(mem, ((pc + 4) & ~3u) + (hw & 0xFFu) * 4, 4, false, &c.r[lo(8)])) return Step::kRefused;
  } else if (hw < 0x6000u) {  // load/store, register offset
    const uint32_t address = c.r[lo(3)] + c.r[lo(6)];
    const unsigned rt = lo(0);
    switch ((hw >> 9) & 7u) {
      case 0: if (!mem.store(address, 4, c.r[rt])) return Step::kRefused; break;
      case 1: if (!mem.store(address, 2, c.r[rt] & 0xFFFFu)) return Step::kRefused; break;
      case 2: if (!mem.store(address, 1, c.r[rt] & 0xFFu)) return Step::kRefused; break;
      case 3: if (!load(mem, address, 1, true, &c.r[rt])) return Step::kRefused; break;
      case 4: if (!load(mem, address, 4, false, &c.r[rt])) return Step::kRefused; break;
      case 5: if (!load(mem, address, 2, false, &c.r[rt])) return Step::kRefused; break;
      case 6: if (!load(mem, address, 1, false, &c.r[rt])) return Step::kRefused; break;
      default: if (!load(mem, address, 2, true, &c.r[rt])) return Step::kRefused; break;
    }
  } else if (hw < 0x9000u) {  // load/store, immediate offset: word, byte, halfword
    const unsigned size = hw < 0x7000u ? 4 : hw < 0x8000u ? 1 : 2;
    const uint32_t address = c.r[lo(3)] + ((hw >> 6) & 0x1Fu) * size;
    const unsigned rt = lo(0);
    const uint32_t mask = size == 4 ? 0xFFFFFFFFu : (1u << (size * 8)) - 1;
    if (hw & 0x0800u) {
      if (!load(mem, address, size, false, &c.r[rt])) return Step::kRefused;
    } else if (!mem.store(address, size, c.r[rt] & mask)) {
      return Step::kRefused;
    }
  } else if (hw < 0xA000u) {  // load/store, SP-relative
    const uint32_t address = c.r[13] + (hw & 0xFFu) * 4;
    if (hw & 0x0800u) {
      if (!load(mem, address, 4, false, &c.r[lo(8)])) return Step::kRefused;
    } else if (!mem.store(address, 4, c.r[lo(8)])) {
      return Step::kRefused;
    }
  } else if (hw < 0xB000u) {  // ADR, ADD Rd, SP, #imm
    c.r[lo(8)] = ((hw & 0x0800u) ? c.r[13] : ((pc + 4) & ~3u)) + (hw & 0xFFu) * 4;
  } else if (hw < 0xC000u) {  // miscellaneous
    if ((hw & 0xFF00u) == 0xB000u) {  // ADD/SUB SP, SP, #imm
      c.r[13] += (hw & 0x80u) ? -((hw & 0x7Fu) * 4) : (hw & 0x7Fu) * 4;
    } else if ((hw & 0xF500u) == 0xB100u) {  // CBZ, CBNZ
      const uint32_t offset = ((hw >> 3) & 0x40u) | ((hw >> 2) & 0x3Eu);
      if ((c.r[lo(0)] == 0) != ((hw & 0x0800u) != 0)) {
        c.r[15] = pc + 4 + offset;
        return Step::kDone;
      }
    } else if ((hw & 0xFF00u) == 0xB200u) {  // SXTH, SXTB, UXTH, UXTB
      const uint32_t m = c.r[lo(3)];
      static constexpr unsigned kBits[4] = {16, 8, 16, 8};
      const unsigned kind = (hw >> 6) & 3u;
      const uint32_t v = m & ((1u << kBits[kind]) - 1);
      c.r[lo(0)] = kind < 2 ? sign_extend(v, kBits[kind]) : v;
    } else if ((hw & 0xFE00u) == 0xB400u) {  // PUSH
      const uint32_t list = (hw & 0xFFu) | ((hw & 0x100u) ? 0x4000u : 0u);
      uint32_t address = c.r[13] - 4 * static_cast<uint32_t>(__builtin_popcount(list));
      if (address & 3u) return Step::kUnsupported;  // multiple transfers fault when unaligned
      const uint32_t sp = address;
      for (unsigned i = 0; i < 16; ++i)
        if (list & (1u << i)) {
          if (!mem.store(address, 4, c.r[i])) return Step::kRefused;
          address += 4;
        }
      c.r[13] = sp;
    } else if ((hw & 0xFE00u) == 0xBC00u) {  // POP
      const uint32_t list = (hw & 0xFFu) | ((hw & 0x100u) ? 0x8000u : 0u);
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
    } else if (hw == 0xBF00u) {  // NOP
    } else {
      return Step::kUnsupported;  // IT, CPS, BKPT, REV, hints
    }
  } else if (hw < 0xD000u) {  // STM, LDM
    const unsigned rn = lo(8);
    const uint32_t list = hw & 0xFFu;
    uint32_t address = c.r[rn];
    if (list == 0 || (address & 3u)) return Step::kUnsupported;
    uint32_t values[8] = {};
    for (unsigned i = 0; i < 8; ++i)
      if (list & (1u << i)) {
        if (hw & 0x0800u) {
          if (!load(mem, address, 4, false, &values[i])) return Step::kRefused;
        } else if (!mem.store(address, 4, c.r[i])) {
          return Step::kRefused;
        }
        address += 4;
      }
    if (hw & 0x0800u)
      for (unsigned i = 0; i < 8; ++i)
        if (list & (1u << i)) c.r[i] = values[i];
    if (!(hw & 0x0800u) || !(list & (1u << rn))) c.r[rn] = address;
  } else if (hw < 0xE000u) {  // B<cond>; UDF and SVC stay with the engine
    const unsigned cond = (hw >> 8) & 0xFu;
    if (cond >= 14) return Step::kUnsupported;
    if (condition(c, cond)) {
      c.r[15] = pc + 4 + sign_extend((hw & 0xFFu) << 1, 9);
      return Step::kDone;
    }
  } else {  // B
    c.r[15] = pc + 4 + sign_extend((hw & 0x7FFu) << 1, 12);
    return Step::kDone;
  }
  c.r[15] = next;
  return Step::kDone;
}

Step load_store32(Core& c, Memory& mem, uint16_t hw1, uint16_t hw2) {
  const unsigned rn = hw1 & 0xFu, rt = (hw2 >> 12) & 0xFu;
  const bool is_load = hw1 & 0x10u;
  const unsigned size = 1u << ((hw1 >> 5) & 3u);
  const bool is_signed = hw1 & 0x100u;
  if (size == 8 || rt == 15 || (rn == 15 && !is_load) || (!is_load && is_signed)) return Step::kUnsupported;
  uint32_t address;
  bool writeback = false;
  uint32_t new_base = 0;
  if (rn == 15) {  // literal
    const uint32_t base = (c.r[15] + 4) & ~3u;
    address = (hw1 & 0x80u) ? base + (hw2 & 0xFFFu) : base - (hw2 & 0xFFFu);
  } else if (hw1 & 0x80u) {
    address = c.r[rn] + (hw2 & 0xFFFu);
  } else if ((hw2 & 0x0FC0u) == 0) {
    address = c.r[rn] + (c.r[hw2 & 0xFu] << ((hw2 >> 4) & 3u));
  } else if ((hw2 & 0x0800u) && (hw2 & 0x0F00u) != 0x0E00u) {
    const uint32_t imm8 = hw2 & 0xFFu;
    const bool pre = hw2 & 0x400u, up = hw2 & 0x200u;
    const uint32_t offset_address = up ? c.r[rn] + imm8 : c.r[rn] - imm8;
    address = pre ? offset_address : c.r[rn];
    writeback = hw2 & 0x100u;
    new_base = offset_address;
    if (writeback && (rn == rt || rn == 15)) return Step::kUnsupported;
  } else {
    return Step::kUnsupported;  // unprivileged forms, hints
  }
  if (is_load) {
    uint32_t v = 0;
    if (!load(mem, address, size, is_signed, &v)) return Step::kRefused;
    if (writeback) c.r[rn] = new_base;
    c.r[rt] = v;
  } else {
    const uint32_t mask = size == 4 ? 0xFFFFFFFFu : (1u << (size * 8)) - 1;
    if (!mem.store(address, size, c.r[rt] & mask)) return Step::kRefused;
    if (writeback) c.r[rn] = new_base;
  }
  c.r[15] += 4;
  return Step::kDone;
}

Step step32(Core& c, Memory& mem, uint16_t hw1, uint16_t hw2) {
  const uint32_t pc = c.r[15];
  if ((hw1 & 0xF800u) == 0xF000u && (hw2 & 0x8000u)) {  // branches
    const uint32_t s = (hw1 >> 10) & 1u, j1 = (hw2 >> 13) & 1u, j2 = (hw2 >> 11) & 1u;
    if ((hw2 & 0x5000u) == 0x5000u || (hw2 & 0x5000u) == 0x1000u) {  // BL, B.W
      const uint32_t i1 = ~(j1 ^ s) & 1u, i2 = ~(j2 ^ s) & 1u;
      const uint32_t offset = sign_extend((s << 24) | (i1 << 23) | (i2 << 22) | ((hw1 & 0x3FFu) << 12) | ((hw2 & 0x7FFu) << 1), 25);
      if (hw2 & 0x4000u) c.r[14] = (pc + 4) | 1u;
      c.r[15] = pc + 4 + offset;
      return Step::kDone;
    }
    if ((hw2 & 0x5000u) == 0) {  // B<cond>.W
      const unsigned cond = (hw1 >> 6) & 0xFu;
      if (cond >= 14) return Step::kUnsupported;
      const uint32_t offset = sign_extend((s << 20) | (j2 << 19) | (j1 << 18) | ((hw1 & 0x3Fu) << 12) | ((hw2 & 0x7FFu) << 1), 21);
      c.r[15] = condition(c, cond) ? pc + 4 + offset : pc + 4;
      return Step::kDone;
    }
    return Step::kUnsupported;
  }
  if ((hw1 & 0xFA00u) == 0xF000u) {  // data processing, modified immediate
    const unsigned rn = hw1 & 0xFu, rd = (hw2 >> 8) & 0xFu;
    const uint32_t imm12 = ((hw1 & 0x400u) << 1) | ((hw2 >> 4) & 0x700u) | (hw2 & 0xFFu);
    const Result operand = expand_imm(imm12, c.c);
    const unsigned op = (hw1 >> 5) & 0xFu;
    if (rn == 15 && op != 2 && op != 3) return Step::kUnsupported;
    if (!data_processing(c, op, hw1 & 0x10u, rd, rn == 15 ? 0 : c.r[rn], rn == 15, operand)) return Step::kUnsupported;
  } else if ((hw1 & 0xFA00u) == 0xF200u) {  // plain binary immediate
    const unsigned rn = hw1 & 0xFu, rd = (hw2 >> 8) & 0xFu;
    const uint32_t imm12 = ((hw1 & 0x400u) << 1) | ((hw2 >> 4) & 0x700u) | (hw2 & 0xFFu);
    if (rd == 15) return Step::kUnsupported;
    switch ((hw1 >> 4) & 0x1Fu) {
      case 0x00:  // ADDW
        if (rn == 15) return Step::kUnsupported;
        c.r[rd] = c.r[rn] + imm12;
        break;
      case 0x0A:  // SUBW
        if (rn == 15) return Step::kUnsupported;
        c.r[rd] = c.r[rn] - imm12;
        break;
      case 0x04: c.r[rd] = (rn << 12) | imm12; break;                                     // MOVW
      case 0x0C: c.r[rd] = (c.r[rd] & 0xFFFFu) | (((rn << 12) | imm12) << 16); break;  // MOVT
      default: return Step::kUnsupported;
    }
  } else if ((hw1 & 0xFE00u) == 0xEA00u) {  // data processing, shifted register
    const unsigned rn = hw1 & 0xFu, rd = (hw2 >> 8) & 0xFu, rm = hw2 & 0xFu;
    const unsigned op = (hw1 >> 5) & 0xFu;
    if (rm == 15 || (rn == 15 && op != 2 && op != 3)) return Step::kUnsupported;
    const unsigned imm5 = ((hw2 >> 10) & 0x1Cu) | ((hw2 >> 6) & 3u);
    const Result operand = shift_imm(c.r[rm], (hw2 >> 4) & 3u, imm5, c.c);
    if (!data_processing(c, op, hw1 & 0x10u, rd, rn == 15 ? 0 : c.r[rn], rn == 15, operand)) return Step::kUnsupported;
  } else if ((hw1 & 0xFF80u) == 0xFA00u && (hw2 & 0xF0F0u) == 0xF000u) {  // LSL/LSR/ASR/ROR (register)
    const unsigned rd = (hw2 >> 8) & 0xFu, rn = hw1 & 0xFu, rm = hw2 & 0xFu;
    if (rd == 15 || rn == 15 || rm == 15) return Step::kUnsupported;
    const Result r = shift_reg(c.r[rn], (hw1 >> 5) & 3u, c.r[rm], c.c);
    c.r[rd] = r.value;
    if (hw1 & 0x10u) {
      set_nz(c, r.value);
      c.c = r.carry;
    }
  } else if ((hw1 & 0xFFF0u) == 0xFAB0u && (hw2 & 0xF0F0u) == 0xF080u) {  // CLZ
    const unsigned rd = (hw2 >> 8) & 0xFu, rm = hw2 & 0xFu;
    if (rd == 15 || rm == 15) return Step::kUnsupported;
    c.r[rd] = c.r[rm] == 0 ? 32u : static_cast<uint32_t>(__builtin_clz(c.r[rm]));
  } else if ((hw1 == 0xFA0Fu || hw1 == 0xFA1Fu || hw1 == 0xFA4Fu || hw1 == 0xFA5Fu) && (hw2 & 0xF0C0u) == 0xF080u) {
    // SXTH, UXTH, SXTB, UXTB (with rotation)
    const unsigned rd = (hw2 >> 8) & 0xFu, rm = hw2 & 0xFu;
    if (rd == 15 || rm == 15) return Step::kUnsupported;
    const uint32_t rotated = ror(c.r[rm], ((hw2 >> 4) & 3u) * 8);
    const bool byte = hw1 & 0x40u, is_signed = !(hw1 & 0x10u);
    const uint32_t v = rotated & (byte ? 0xFFu : 0xFFFFu);
    c.r[rd] = is_signed ? sign_extend(v, byte ? 8 : 16) : v;
  } else if ((hw1 & 0xFFF0u) == 0xFB00u && (hw2 & 0xF0F0u) == 0xF000u) {  // MUL
    const unsigned rd = (hw2 >> 8) & 0xFu, rn = hw1 & 0xFu, rm = hw2 & 0xFu;
    if (rd == 15 || rn == 15 || rm == 15) return Step::kUnsupported;
    c.r[rd] = c.r[rn] * c.r[rm];
  } else if ((hw1 & 0xFE00u) == 0xF800u) {
    return load_store32(c, mem, hw1, hw2);
  } else if ((hw1 & 0xFE40u) == 0xE840u && (hw1 & 0x0120u) != 0) {  // LDRD, STRD (immediate)
    const unsigned rn = hw1 & 0xFu, rt = (hw2 >> 12) & 0xFu, rt2 = (hw2 >> 8) & 0xFu;
    const bool pre = hw1 & 0x100u, up = hw1 & 0x80u, wback = hw1 & 0x20u, is_load = hw1 & 0x10u;
    if (rn == 15 || rt == 15 || rt2 == 15 || (wback && (rn == rt || rn == rt2))) return Step::kUnsupported;
    const uint32_t imm = (hw2 & 0xFFu) * 4;
    const uint32_t offset_address = up ? c.r[rn] + imm : c.r[rn] - imm;
    const uint32_t address = pre ? offset_address : c.r[rn];
    if (address & 3u) return Step::kUnsupported;
    if (is_load) {
      uint32_t a = 0, b = 0;
      if (!load(mem, address, 4, false, &a) || !load(mem, address + 4, 4, false, &b)) return Step::kRefused;
      c.r[rt] = a;
      c.r[rt2] = b;
    } else if (!mem.store(address, 4, c.r[rt]) || !mem.store(address + 4, 4, c.r[rt2])) {
      return Step::kRefused;
    }
    if (wback) c.r[rn] = offset_address;
  } else if ((hw1 & 0xFE50u) == 0xE810u || (hw1 & 0xFE50u) == 0xE800u) {  // LDM/STM .W: IA or DB
    const unsigned rn = hw1 & 0xFu, mode = (hw1 >> 7) & 3u;
    const bool wback = hw1 & 0x20u, is_load = hw1 & 0x10u;
    const uint32_t list = hw2;
    if ((mode != 1 && mode != 2) || rn == 15 || list == 0 || (list & 0x2000u) || (!is_load && (list & 0x8000u)) ||
        (is_load && (list & 0xC000u) == 0xC000u))
      return Step::kUnsupported;
    const uint32_t count = static_cast<uint32_t>(__builtin_popcount(list));
    uint32_t address = mode == 1 ? c.r[rn] : c.r[rn] - 4 * count;
    if (address & 3u) return Step::kUnsupported;
    const uint32_t final_base = mode == 1 ? c.r[rn] + 4 * count : c.r[rn] - 4 * count;
    uint32_t values[16] = {};
    for (unsigned i = 0; i < 16; ++i)
      if (list & (1u << i)) {
        if (is_load) {
          if (!load(mem, address, 4, false, &values[i])) return Step::kRefused;
        } else if (!mem.store(address, 4, c.r[i])) {
          return Step::kRefused;
        }
        address += 4;
      }
    if (is_load && (list & 0x8000u) && (values[15] & 1u) == 0) return Step::kUnsupported;
    if (wback && !(is_load && (list & (1u << rn)))) c.r[rn] = final_base;
    if (is_load) {
      for (unsigned i = 0; i < 15; ++i)
        if (list & (1u << i)) c.r[i] = values[i];
      if (list & 0x8000u) {
        c.r[15] = values[15] & ~1u;
        return Step::kDone;
      }
    }
  } else {
    return Step::kUnsupported;
  }
  c.r[15] = pc + 4;
  return Step::kDone;
}

}  // namespace

Step execute(Core& core, Memory& memory, uint16_t hw1, uint16_t hw2) {
  if (length(hw1) == 2) return step16(core, memory, hw1);
  return step32(core, memory, hw1, hw2);
}

Step step(Core& core, Memory& memory) {
  uint16_t hw1 = 0, hw2 = 0;
  if (!memory.fetch(core.r[15], &hw1, &hw2)) return Step::kRefused;
  return execute(core, memory, hw1, hw2);
}

}  // namespace sim::thumb
