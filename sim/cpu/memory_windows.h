// The chip's memories as the host holds them (flash, SRAM, CCM, system memory) and the windows
// onto them that the rooms read and write without going through the engine.
#pragma once

#include <array>
#include <cstdint>

#include "cpu_facts.h"
#include "thumb/core.h"

namespace sim::cpu {

class MemoryWindows {
 public:
  // The buffers the engine maps (engine.cpp allocates them in whole engine pages).
  uint8_t* flash = nullptr;
  uint8_t* sram = nullptr;
  uint8_t* ccm = nullptr;
  uint8_t* system_memory = nullptr;

  // Code as the core fetches it: flash and its alias at 0, SRAM, system memory; null elsewhere.
  const uint8_t* code_at(uint32_t address, uint32_t size) const {
    if (address >= kFlashBase && address - kFlashBase < kFlashSize && size <= kFlashSize - (address - kFlashBase))
      return flash + (address - kFlashBase);
    if (address < kFlashSize && size <= kFlashSize - address) return flash + address;
    if (address >= kSramBase && address - kSramBase < kSramSize && size <= kSramSize - (address - kSramBase))
      return sram + (address - kSramBase);
    if (address >= kSystemMemoryBase && address - kSystemMemoryBase < kSystemMemorySize &&
        size <= kSystemMemorySize - (address - kSystemMemoryBase))
      return system_memory + (address - kSystemMemoryBase);
    return nullptr;
  }
  // Data the core loads or stores directly: SRAM and CCM, and for a load flash and its alias.
  uint8_t* data_at(uint32_t address, unsigned size, bool for_write) const {
    auto in = [&](uint32_t base, uint32_t span) { return address >= base && address - base <= span - size; };
    if (in(kSramBase, kSramSize)) return sram + (address - kSramBase);
    if (in(kCcmBase, kCcmSize)) return ccm + (address - kCcmBase);
    if (for_write) return nullptr;
    if (in(kFlashBase, kFlashSize)) return flash + (address - kFlashBase);
    if (in(0, kFlashSize)) return flash + address;
    return nullptr;
  }
  // The address in SRAM or CCM of a byte of their buffers; false for any other byte.
  bool ram_address(const uint8_t* where, uint32_t* address) const {
    if (where >= sram && where < sram + kSramSize) *address = kSramBase + static_cast<uint32_t>(where - sram);
    else if (where >= ccm && where < ccm + kCcmSize) *address = kCcmBase + static_cast<uint32_t>(where - ccm);
    else return false;
    return true;
  }
  // What the interpreter may read without asking: SRAM, CCM, flash and its alias at 0.
  std::array<thumb::Memory::Window, 4> ram_and_flash() const {
    return {{{kSramBase, kSramSize, sram}, {kCcmBase, kCcmSize, ccm}, {kFlashBase, kFlashSize, flash}, {0, kFlashSize, flash}}};
  }
  static bool in_ram(uint32_t address, uint32_t n) {
    auto inside = [&](uint32_t base, uint32_t size) { return address >= base && address - base <= size - n; };
    return inside(kSramBase, kSramSize) || inside(kCcmBase, kCcmSize);
  }
  static bool in_flash(uint32_t pc) { return (pc >= kFlashBase && pc - kFlashBase < kFlashSize) || pc < kFlashSize; }
};

}  // namespace sim::cpu
