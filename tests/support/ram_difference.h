// For a test's message: where two copies of the chip's RAM part.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "board/arm_board.h"

namespace test_support {

// The first byte where SRAM parts and the first where CCM parts, each as "<region> byte at
// <address>: <a> vs <b>; ", in the stream's number base; nothing where they agree.
inline void first_ram_differences(std::ostream& out, const std::vector<uint8_t>& sram_a,
                                  const std::vector<uint8_t>& sram_b, const std::vector<uint8_t>& ccm_a,
                                  const std::vector<uint8_t>& ccm_b) {
  auto region = [&](const char* name, uint32_t base, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i] != b[i]) {
        out << name << " byte at " << base + i << ": " << int{a[i]} << " vs " << int{b[i]} << "; ";
        return;
      }
  };
  region("SRAM", sim::Stm32f407::memory_map().sram.base, sram_a, sram_b);
  region("CCM", sim::Stm32f407::memory_map().ccm.base, ccm_a, ccm_b);
}

}  // namespace test_support
