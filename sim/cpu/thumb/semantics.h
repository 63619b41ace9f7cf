// What each decoded instruction does, from the ARMv7-M Architecture Reference Manual, A6/A7
// (pseudocode of each encoding). Inline for the loops of execute.cpp and counted_pass.cpp, which
// run it pass after pass; included by those two only.
#pragma once

#include <cstring>

#include "core.h"
#include "decode.h"
#include "shape.h"

namespace sim::thumb::semantics {


struct Result {
  uint32_t value;
  bool carry;
};

inline uint32_t ror(uint32_t x, unsigned n) { return n % 32 == 0 ? x : (x >> (n % 32)) | (x << (32 - n % 32)); }

// AddWithCarry: the sum and its carry and overflow. The sum wrapped past 2^32 when it came out
// below x (at x with a carry in); it overflowed when x and y have one sign and the sum the other.
inline uint32_t add_with_carry(uint32_t x, uint32_t y, bool carry_in, bool* carry, bool* overflow) {
  const uint32_t result = x + y + (carry_in ? 1u : 0u);
  *carry = carry_in ? result <= x : result < x;
  *overflow = (((x ^ result) & (y ^ result)) >> 31) != 0;
  return result;
}

// Shift_C with an immediate amount as the encoding gives it (type 0 LSL, 1 LSR, 2 ASR, 3 ROR/RRX).
inline Result shift_imm(uint32_t x, unsigned type, unsigned imm5, bool carry_in) {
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
inline Result shift_reg(uint32_t x, unsigned type, uint32_t amount, bool carry_in) {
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
inline Result expand_imm(uint32_t imm12, bool carry_in) {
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

inline void set_nz(Core& c, uint32_t v) {
  c.n = (v >> 31) != 0;
  c.z = v == 0;
}

inline uint32_t sign_extend(uint32_t v, unsigned bits) {
  const uint32_t m = 1u << (bits - 1);
  return (v ^ m) - m;
}

// The bytes of [address, address + bytes) where one window holds them all; null elsewhere.
// (One compare a window: the offset and the run's end in 64 bits cannot wrap.)
// (Unrolled: a load from a peripheral passes every window.)
[[gnu::always_inline]] inline const uint8_t* readable_run(const Memory& mem, uint32_t address, uint32_t bytes) {
#pragma GCC unroll 4
  for (const Memory::Window& w : mem.windows)
    if (uint64_t{address - w.base} + bytes <= w.size) return w.bytes + (address - w.base);
  return nullptr;
}
[[gnu::always_inline]] inline uint8_t* writable_run(Memory& mem, uint32_t address, uint32_t bytes) {
#pragma GCC unroll 2
  for (const Memory::WritableWindow& w : mem.store_windows)
    if (uint64_t{address - w.base} + bytes <= w.size) return w.bytes + (address - w.base);
  return nullptr;
}

// A load outside the windows (a peripheral, or refused): out of the way of those inside, so
// that a handler's load from RAM or flash needs no call and saves no registers.
[[gnu::noinline]] inline bool load_outside(Memory& mem, uint32_t address, unsigned size, bool is_signed, uint32_t* out) {
  uint32_t v = 0;
  if (!mem.load(address, size, &v)) return false;
  *out = is_signed && size < 4 ? sign_extend(v, size * 8) : v;
  return true;
}

[[gnu::always_inline]] inline bool load(Memory& mem, uint32_t address, unsigned size, bool is_signed, uint32_t* out) {
  if (const uint8_t* p = readable_run(mem, address, size)) {
    uint32_t v = 0;
    std::memcpy(&v, p, size);
    *out = is_signed && size < 4 ? sign_extend(v, size * 8) : v;
    return true;
  }
  return load_outside(mem, address, size, is_signed, out);
}

// A store outside the store windows (a peripheral, RAM whose stores are logged, or refused).
[[gnu::noinline]] inline bool store_outside(Memory& mem, uint32_t address, unsigned size, uint32_t value) {
  return mem.store(address, size, value);
}

// `value` holds `size` bytes' worth; the host, like the core, keeps them lowest first.
[[gnu::always_inline]] inline bool store(Memory& mem, uint32_t address, unsigned size, uint32_t value) {
  if (uint8_t* p = writable_run(mem, address, size)) {
    std::memcpy(p, &value, size);
    return true;
  }
  return store_outside(mem, address, size, value);
}

// The single loads and stores of rd that end their instruction (the 16-bit forms): past the
// windows, the rest of the instruction is a tail call, so that the handler's way through the
// windows keeps everything in scratch registers.
[[gnu::noinline]] inline Step load_rd_outside(Core& c, Memory& mem, const Decoded& d, uint32_t address, unsigned size, bool is_signed) {
  uint32_t v = 0;
  if (!load_outside(mem, address, size, is_signed, &v)) return Step::kRefused;
  c.r[d.rd] = v;
  c.r[15] += d.length;
  return Step::kDone;
}
[[gnu::always_inline]] inline Step load_rd(Core& c, Memory& mem, const Decoded& d, uint32_t address, unsigned size, bool is_signed) {
  if (const uint8_t* p = readable_run(mem, address, size)) {
    uint32_t v = 0;
    std::memcpy(&v, p, size);
    c.r[d.rd] = is_signed && size < 4 ? sign_extend(v, size * 8) : v;
    c.r[15] += d.length;
    return Step::kDone;
  }
  return load_rd_outside(c, mem, d, address, size, is_signed);
}
[[gnu::noinline]] inline Step store_rd_outside(Core& c, Memory& mem, const Decoded& d, uint32_t address, unsigned size, uint32_t value) {
  if (!mem.store(address, size, value)) return Step::kRefused;
  c.r[15] += d.length;
  return Step::kDone;
}
[[gnu::always_inline]] inline Step store_rd(Core& c, Memory& mem, const Decoded& d, uint32_t address, unsigned size) {
  const uint32_t value = size == 4 ? c.r[d.rd] : c.r[d.rd] & ((1u << (size * 8)) - 1);
  if (uint8_t* p = writable_run(mem, address, size)) {
    std::memcpy(p, &value, size);
    c.r[15] += d.length;
    return Step::kDone;
  }
  return store_rd_outside(c, mem, d, address, size, value);
}

// The data-processing operations shared by the 32-bit immediate and shifted-register forms.
// `op` is the encoding's op field; false for one this interpreter does not do.
[[gnu::always_inline]] inline bool data_processing(Core& c, unsigned op, bool s, unsigned rd, uint32_t rn_value, bool rn_is_pc, Result operand) {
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


inline void set_nzcv(Core& c, uint32_t r, bool carry, bool overflow) {
  set_nz(c, r);
  c.c = carry;
  c.v = overflow;
}

// The 16-bit arithmetic and logic forms that set the flags only outside an IT block.
constexpr bool sets_flags_outside_it_only(const Decoded& d) {
  switch (d.op) {
    case Op::kShiftImm:
    case Op::kAddSub3: return true;
    case Op::kImm8: return d.sub != 1;                            // CMP sets them anyway
    case Op::kDp16: return d.sub != 8 && d.sub != 10 && d.sub != 11;  // TST, CMP, CMN too
    default: return false;
  }
}

// How many registers a list names (a table of nibbles: the core has no population count the
// compiler may assume, and the library's costs a call).
inline uint32_t registers_in(uint32_t list) {
  static constexpr uint8_t kInNibble[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
  return uint32_t{kInNibble[list & 15u]} + kInNibble[(list >> 4) & 15u] + kInNibble[(list >> 8) & 15u] +
         kInNibble[(list >> 12) & 15u];
}

// The registers of `list` (`count` of them) stored from `address` up, lowest first. One window
// test for the run; a run no window holds whole goes word by word, so that a fault part-way
// leaves the words before it stored, as the accesses one by one do.
[[gnu::always_inline]] inline bool store_registers(const Core& c, Memory& mem, uint32_t address, uint32_t list, uint32_t count) {
  if (uint8_t* p = writable_run(mem, address, 4 * count)) {
    for (uint32_t left = list; left != 0; left &= left - 1, p += 4) std::memcpy(p, &c.r[__builtin_ctz(left)], 4);
    return true;
  }
  uint32_t words[16];
  uint32_t n = 0;
  for (uint32_t left = list; left != 0; left &= left - 1) words[n++] = c.r[__builtin_ctz(left)];
  return mem.store_words(address, words, n);
}

// The registers of `list` loaded from `address` up (PC, if listed, as a return: an address
// without the Thumb bit is the engine's). Nothing changes unless every word is read.
[[gnu::always_inline]] inline Step load_registers(Core& c, Memory& mem, uint32_t address, uint32_t list, uint32_t count) {
  uint32_t pc = 0;
  if (const uint8_t* p = readable_run(mem, address, 4 * count)) {
    if (list & 0x8000u) {
      std::memcpy(&pc, p + 4 * (count - 1), 4);
      if ((pc & 1u) == 0) return Step::kUnsupported;
    }
    for (uint32_t left = list & 0x7FFFu; left != 0; left &= left - 1, p += 4) std::memcpy(&c.r[__builtin_ctz(left)], p, 4);
  } else {
    uint32_t values[16];
    for (uint32_t left = list; left != 0; left &= left - 1, address += 4)
      if (!load(mem, address, 4, false, &values[__builtin_ctz(left)])) return Step::kRefused;
    if (list & 0x8000u) {
      pc = values[15];
      if ((pc & 1u) == 0) return Step::kUnsupported;
    }
    for (uint32_t left = list & 0x7FFFu; left != 0; left &= left - 1) c.r[__builtin_ctz(left)] = values[__builtin_ctz(left)];
  }
  if (list & 0x8000u) c.r[15] = pc & ~1u;
  return Step::kDone;
}

// Loads and stores of several registers: rarer than the rest, kept out of its way. The lists
// are walked by their set bits, lowest first.
[[gnu::noinline]] inline Step transfer_multiple(Core& c, Memory& mem, const Decoded& d) {
  const uint32_t pc = c.r[15];
  switch (d.op) {
    case Op::kPush: {
      const uint32_t list = d.imm;
      const uint32_t address = c.r[13] - 4 * registers_in(list);
      if (address & 3u) return Step::kUnsupported;  // multiple transfers fault when unaligned
      if (!store_registers(c, mem, address, list, registers_in(list))) return Step::kRefused;
      c.r[13] = address;
      break;
    }
    case Op::kPop: {
      const uint32_t list = d.imm;
      const uint32_t address = c.r[13];
      if (address & 3u) return Step::kUnsupported;
      const uint32_t count = registers_in(list);
      const Step step = load_registers(c, mem, address, list, count);
      if (step != Step::kDone) return step;
      c.r[13] = address + 4 * count;
      if (list & 0x8000u) return Step::kDone;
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
      } else if (!store(mem, address, 4, c.r[d.rd]) || !store(mem, address + 4, 4, c.r[d.rm])) {
        return Step::kRefused;
      }
      if (d.writeback) c.r[d.rn] = offset_address;
      break;
    }
    case Op::kLdmStm: {
      const unsigned rn = d.rn;
      const uint32_t list = d.imm;
      const uint32_t count = registers_in(list);
      const uint32_t base = c.r[rn];
      const uint32_t address = d.sub == 1 ? base : base - 4 * count;
      if (address & 3u) return Step::kUnsupported;
      const uint32_t final_base = d.sub == 1 ? base + 4 * count : base - 4 * count;
      if (d.flag) {
        const Step step = load_registers(c, mem, address, list, count);
        if (step != Step::kDone) return step;
        // A base among the loaded registers keeps its loaded value: no writeback then.
        if (d.writeback && !(list & (1u << rn))) c.r[rn] = final_base;
        if (list & 0x8000u) return Step::kDone;
      } else {
        if (!store_registers(c, mem, address, list, count)) return Step::kRefused;
        if (d.writeback) c.r[rn] = final_base;
      }
      break;
    }
    default:
      return Step::kUnsupported;
  }
  c.r[15] = pc + d.length;
  return Step::kDone;
}

// `s`: the instruction's shape, the fields of `d` it names as a handler made for one shape
// takes them (shape.h); the other fields come from `d`.
[[gnu::always_inline]] inline Step execute_plain(Core& c, Memory& mem, const Decoded& d, const Shape s) {
  const uint32_t pc = c.r[15];
  bool carry = false, overflow = false;
  switch (s.op) {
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
      const uint32_t operand = s.flag ? d.imm : c.r[d.rm];
      const bool sub = s.sub != 0;
      const uint32_t r = add_with_carry(c.r[d.rn], sub ? ~operand : operand, sub, &carry, &overflow);
      c.r[d.rd] = r;
      set_nzcv(c, r, carry, overflow);
      break;
    }
    case Op::kImm8:
      switch (s.sub) {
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
      switch (s.sub) {
        case 0: r = a & b; set_nz(c, r); break;
        case 1: r = a ^ b; set_nz(c, r); break;
        case 2: case 3: case 4: case 7: {
          static constexpr unsigned kType[8] = {0, 0, 0, 1, 2, 0, 0, 3};
          const Result shifted = shift_reg(a, kType[s.sub & 7u], b, c.c);
          r = shifted.value; set_nz(c, r); c.c = shifted.carry;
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
      return load_rd(c, mem, d, ((pc + 4) & ~3u) + d.imm, 4, false);
    case Op::kLdStReg16: {
      const uint32_t address = c.r[d.rn] + c.r[d.rm];
      switch (s.sub) {
        case 0: return store_rd(c, mem, d, address, 4);
        case 1: return store_rd(c, mem, d, address, 2);
        case 2: return store_rd(c, mem, d, address, 1);
        case 3: return load_rd(c, mem, d, address, 1, true);
        case 4: return load_rd(c, mem, d, address, 4, false);
        case 5: return load_rd(c, mem, d, address, 2, false);
        case 6: return load_rd(c, mem, d, address, 1, false);
        default: return load_rd(c, mem, d, address, 2, true);
      }
    }
    case Op::kLdStImm: {
      const uint32_t address = c.r[d.rn] + d.imm;
      return s.flag ? load_rd(c, mem, d, address, s.size, false) : store_rd(c, mem, d, address, s.size);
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
      if (condition(c, s.sub)) {
        c.r[15] = pc + 4 + d.imm;
        return Step::kDone;
      }
      break;
    case Op::kBranch:
      if (s.flag) c.r[14] = (pc + 4) | 1u;
      c.r[15] = pc + 4 + d.imm;
      return Step::kDone;
    case Op::kDpImm: {
      const Result operand{d.imm, d.flag ? (d.imm >> 31) != 0 : c.c};
      if (!data_processing(c, s.sub, s.setflags, d.rd, d.rn == 15 ? 0 : c.r[d.rn], d.rn == 15, operand))
        return Step::kUnsupported;
      break;
    }
    case Op::kAddw: c.r[d.rd] = c.r[d.rn] + d.imm; break;
    case Op::kSubw: c.r[d.rd] = c.r[d.rn] - d.imm; break;
    case Op::kMovw: c.r[d.rd] = d.imm; break;
    case Op::kMovt: c.r[d.rd] = (c.r[d.rd] & 0xFFFFu) | (d.imm << 16); break;
    case Op::kDpReg: {
      const Result operand = s.plain ? Result{c.r[d.rm], c.c} : shift_imm(c.r[d.rm], d.shift_type, d.shift, c.c);
      if (!data_processing(c, s.sub, s.setflags, d.rd, d.rn == 15 ? 0 : c.r[d.rn], d.rn == 15, operand))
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
    case Op::kMulLong: {
      const uint64_t product =
          d.is_signed ? static_cast<uint64_t>(int64_t{static_cast<int32_t>(c.r[d.rn])} * static_cast<int32_t>(c.r[d.rm]))
                      : uint64_t{c.r[d.rn]} * c.r[d.rm];
      const uint64_t accumulated = d.flag ? (uint64_t{c.r[d.rd_high]} << 32 | c.r[d.rd]) : 0;
      const uint64_t result = product + accumulated;
      c.r[d.rd] = static_cast<uint32_t>(result);
      c.r[d.rd_high] = static_cast<uint32_t>(result >> 32);
      break;
    }
    case Op::kLdSt32: {
      uint32_t address = 0, new_base = 0;
      switch (s.sub) {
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
      if (s.flag) {
        uint32_t v = 0;
        if (!load(mem, address, s.size, d.is_signed, &v)) return Step::kRefused;
        if (d.writeback) c.r[d.rn] = new_base;
        c.r[d.rd] = v;
      } else {
        const uint32_t mask = s.size == 4 ? 0xFFFFFFFFu : (1u << (s.size * 8)) - 1;
        if (!store(mem, address, s.size, c.r[d.rd] & mask)) return Step::kRefused;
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

[[gnu::always_inline]] inline Step execute_one(Core& c, Memory& mem, const Decoded& d) {
  if (c.itstate == 0) return execute_plain(c, mem, d, shape_of(d));
  // Inside an IT block: the instruction runs only if its condition holds; ITSTATE then moves on
  // (ARMv7-M ITAdvance). A conditional branch, CBZ or another IT is not allowed there.
  if (d.op == Op::kIt || d.op == Op::kBranchCond || d.op == Op::kCbz || d.op == Op::kUnsupported)
    return Step::kUnsupported;
  const uint8_t it = c.itstate;
  Step step = Step::kDone;
  if (condition(c, it >> 4)) {
    const bool n = c.n, z = c.z, carry = c.c, v = c.v;
    step = execute_plain(c, mem, d, shape_of(d));
    if (sets_flags_outside_it_only(d)) c.n = n, c.z = z, c.c = carry, c.v = v;
  } else {
    c.r[15] += d.length;
  }
  if (step == Step::kDone) c.itstate = (it & 7u) == 0 ? 0 : static_cast<uint8_t>((it & 0xE0u) | ((it << 1) & 0x1Fu));
  return step;
}

}  // namespace sim::thumb::semantics
