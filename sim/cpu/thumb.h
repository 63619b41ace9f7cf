// Just enough Thumb-2 decoding for the emulator's bookkeeping: instruction lengths (to count
// the instructions of a block), floating-point instructions (the coprocessor-access check) and
// instructions that may write memory (idle-loop detection). Anything not recognised as harmless
// counts as writing memory, so that a mistake only costs speed.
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

}  // namespace sim::thumb
