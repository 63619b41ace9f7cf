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

// Only the count, for the hot path.
inline uint32_t count(const uint8_t* code, uint32_t size) {
  uint32_t n = 0;
  for (uint32_t i = 0; i + 1 < size; ++n) i += length(static_cast<uint16_t>(code[i] | (code[i + 1] << 8)));
  return n;
}

}  // namespace sim::thumb
