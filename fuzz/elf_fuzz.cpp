// Any bytes as an image file: the loader either gives an image the STM32F407 could hold or one
// ImageError naming the file; it never crashes, reads out of bounds or sizes memory from a field
// it has not checked. What it accepts lies inside the chip's memories, without overlaps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "board/stm32f407.h"
#include "cpu/elf_image.h"

namespace {

bool in_memory(uint32_t address, uint32_t size) {
  const sim::MemoryMap& map = sim::Stm32f407::memory_map();
  return map.flash.contains(address, size) || map.sram.contains(address, size) || map.ccm.contains(address, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const sim::ElfImage image = sim::ElfImage::parse(std::span(data, size), "fuzz.elf");
    const auto& segments = image.segments();
    if (segments.empty()) std::abort();
    uint64_t total = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
      const auto& a = segments[i];
      if (a.bytes.empty() || a.bytes.size() > UINT32_MAX || !in_memory(a.address, static_cast<uint32_t>(a.bytes.size())))
        std::abort();
      total += a.bytes.size();
      for (size_t j = 0; j < i; ++j) {
        const auto& b = segments[j];
        if (a.address < b.address + b.bytes.size() && b.address < a.address + a.bytes.size()) std::abort();
      }
    }
    // Flash, SRAM and CCM together.
    if (total > (1u << 20) + (192u << 10)) std::abort();
    if (!sim::Stm32f407::memory_map().flash.contains(image.entry() & ~1u)) std::abort();
    (void)image.find("Reset_Handler");
    (void)image.name_at(image.entry());
  } catch (const sim::ImageError& error) {
    // One line, no raw control bytes from the input.
    for (const char c : std::string_view(error.what()))
      if (static_cast<unsigned char>(c) < 0x20) std::abort();
  }
  return 0;
}
