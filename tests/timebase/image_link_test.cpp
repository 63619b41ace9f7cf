// What the linker made of the time base in the firmware image itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "elf_image.h"

namespace {

using timebase_test::ElfImage;

// Target of a Thumb-2 BL (encoding T1) at `pc`, if the halfwords are one.
std::optional<uint32_t> bl_target(uint32_t pc, uint16_t hw1, uint16_t hw2) {
  if ((hw1 & 0xF800u) != 0xF000u || (hw2 & 0xD000u) != 0xD000u) return std::nullopt;
  const uint32_t s = (hw1 >> 10) & 1u, j1 = (hw2 >> 13) & 1u, j2 = (hw2 >> 11) & 1u;
  const uint32_t i1 = ~(j1 ^ s) & 1u, i2 = ~(j2 ^ s) & 1u;
  uint32_t offset = (s << 24) | (i1 << 23) | (i2 << 22) | ((hw1 & 0x3FFu) << 12) | ((hw2 & 0x7FFu) << 1);
  if (s) offset |= 0xFE000000u;
  return pc + 4u + offset;
}

// The image defines no per-millisecond hook, so the tick's call to it must be gone: no symbol
// left behind, and every direct call in the handler lands on a function of the image.
TEST(ImageLink, TheTickCallsNoHookWhereNoneIsSupplied) {
  ElfImage image(QUILMOR_IMAGE);
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_FALSE(image.symbol("VORN_DELAY_1msHandler").has_value());

  const auto handler = image.symbol("SysTick_Handler");
  ASSERT_TRUE(handler && handler->defined && handler->function && handler->size > 0);
  std::set<uint32_t> functions;
  for (const ElfImage::Symbol& s : image.symbols())
    if (s.function && s.defined) functions.insert(s.value & ~1u);

  const uint32_t start = handler->value & ~1u;
  const std::vector<uint8_t> code = image.bytes(start, handler->size);
  ASSERT_EQ(code.size(), handler->size);
  int calls = 0;
  for (uint32_t i = 0; i + 4 <= code.size(); i += 2) {
    const uint16_t hw1 = static_cast<uint16_t>(code[i] | code[i + 1] << 8);
    const uint16_t hw2 = static_cast<uint16_t>(code[i + 2] | code[i + 3] << 8);
    if (const auto target = bl_target(start + i, hw1, hw2)) {
      ++calls;
      EXPECT_TRUE(functions.count(*target)) << "BL at 0x" << std::hex << start + i << " to 0x" << *target;
    }
    if ((hw1 & 0xE000u) == 0xE000u && (hw1 & 0x1800u) != 0) i += 2;  // skip the second halfword
  }
  RecordProperty("direct_calls", calls);
}

// The tick's vector entry is the time base's handler, not the default one.
TEST(ImageLink, SysTickVectorIsTheTimeBaseHandler) {
  ElfImage image(QUILMOR_IMAGE);
  ASSERT_TRUE(image.ok()) << image.error();
  const auto handler = image.symbol("SysTick_Handler");
  const auto fallback = image.symbol("Default_Handler");
  ASSERT_TRUE(handler && fallback);
  constexpr uint32_t kVectorTable = 0x08000000u, kSysTickEntry = 15;
  const std::vector<uint8_t> entry = image.bytes(kVectorTable + 4 * kSysTickEntry, 4);
  ASSERT_EQ(entry.size(), 4u);
  const uint32_t vector = entry[0] | entry[1] << 8 | entry[2] << 16 | uint32_t{entry[3]} << 24;
  EXPECT_EQ(vector, handler->value | 1u);
  EXPECT_NE(handler->value, fallback->value);
}

}  // namespace
