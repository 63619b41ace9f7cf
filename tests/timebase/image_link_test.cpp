// What the linker made of the time base in the firmware image itself.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>

#include "image/elf_layout.h"

namespace {

// Target of a Thumb-2 BL (encoding T1) at `pc`, if the two halfwords are one.
std::optional<uint32_t> bl_target(uint32_t pc, uint16_t hw1, uint16_t hw2) {
  if ((hw1 & 0xF800u) != 0xF000u || (hw2 & 0xD000u) != 0xD000u) return std::nullopt;
  const uint32_t s = (hw1 >> 10) & 1u, j1 = (hw2 >> 13) & 1u, j2 = (hw2 >> 11) & 1u;
  const uint32_t i1 = ~(j1 ^ s) & 1u, i2 = ~(j2 ^ s) & 1u;
  uint32_t offset = (s << 24) | (i1 << 23) | (i2 << 22) | ((hw1 & 0x3FFu) << 12) | ((hw2 & 0x7FFu) << 1);
  if (s) offset |= 0xFE000000u;
  return pc + 4u + offset;
}

bool is_32bit_thumb(uint16_t hw1) { return (hw1 & 0xE000u) == 0xE000u && (hw1 & 0x1800u) != 0; }

// The image defines no per-millisecond hook, so the tick's call to it must be gone: no symbol
// left behind, not even an undefined weak one, and every direct call in the handler lands on a
// function of the image.
TEST(ImageLink, TheTickCallsNoHookWhereNoneIsSupplied) {
  const sim::ElfLayout image = sim::ElfLayout::load(QUILMOR_IMAGE);
  ASSERT_TRUE(image.ok()) << image.error();
  std::set<uint32_t> functions;
  for (const sim::ElfLayout::Symbol& s : image.symbols()) {
    EXPECT_NE(s.name, "VORN_DELAY_1msHandler") << "section " << s.section << " value " << s.value;
    if (s.type == STT_FUNC && s.section != SHN_UNDEF) functions.insert(s.value & ~1u);
  }

  const auto handler = image.symbol("SysTick_Handler");
  ASSERT_TRUE(handler && handler->type == STT_FUNC && handler->size > 0);
  const uint32_t start = handler->value & ~1u;
  for (uint32_t pc = start; pc + 4 <= start + handler->size;) {
    const auto word = image.word_at(pc);
    ASSERT_TRUE(word.has_value());
    const uint16_t hw1 = static_cast<uint16_t>(*word), hw2 = static_cast<uint16_t>(*word >> 16);
    if (const auto target = bl_target(pc, hw1, hw2)) {
      EXPECT_TRUE(functions.count(*target)) << "BL at 0x" << std::hex << pc << " to 0x" << *target;
    }
    pc += is_32bit_thumb(hw1) ? 4 : 2;
  }
}

}  // namespace
