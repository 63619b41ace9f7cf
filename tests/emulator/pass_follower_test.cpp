// A pass with a tick in it (the rest of a wait, the exception's entry, a handler that saves
// registers on the stack and counts a word of RAM, the return), followed as the emulator follows
// a unit of tick periods: the passes it says go alike must go alike, stacked xPSR and all.
#include "cpu/thumb/counted_pass.h"
#include "cpu/thumb/execute.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace sim::thumb {
namespace {

constexpr uint32_t kRam = 0x20000000u, kRamSize = 0x1000u;
constexpr uint32_t kCounter = kRam + 0x100u, kByte = kRam + 0x108u, kStackTop = kRam + 0x800u;
constexpr uint32_t kExcReturn = 0xFFFFFFF9u;

class RamOnly : public Memory {
 public:
  explicit RamOnly(std::vector<uint8_t>& ram) : ram_(ram) {}
  bool load(uint32_t a, unsigned size, uint32_t* v) override {
    *v = 0;
    if (a < kRam || a - kRam > kRamSize - size) return false;
    std::memcpy(v, &ram_[a - kRam], size);
    return true;
  }
  bool store(uint32_t a, unsigned size, uint32_t v) override {
    if (a < kRam || a - kRam > kRamSize - size) return false;
    std::memcpy(&ram_[a - kRam], &v, size);
    return true;
  }

 private:
  std::vector<uint8_t>& ram_;
};

struct Period {
  const char* text;
  std::vector<uint16_t> wait;     // before the tick (16-bit instructions, no branches)
  std::vector<uint16_t> handler;  // ends in POP {.., pc} with EXC_RETURN
  uint32_t counter;               // the word the handler counts (r5 points at it)
  bool follows;                   // a pass the follower can count
};

// One pass: the wait's instructions, the entry (the frame below SP, as the core stacks it), the
// handler, the return. Gives the stacked xPSR.
uint32_t pass(Core& core, Memory& memory, const Period& p, PassFollower* follower) {
  auto run = [&](const std::vector<uint16_t>& code, uint32_t at) {
    core.r[15] = at;
    for (size_t i = 0; i < code.size() && core.r[15] < 0xF0000000u; ++i) {
      const Decoded d = decode(code[i], 0);
      const Step s = follower != nullptr ? follower->step(core, memory, d) : execute(core, memory, d);
      EXPECT_EQ(s, Step::kDone) << p.text;
    }
  };
  run(p.wait, 0x08000100u);
  const uint32_t frame_sp = core.r[13] - 32;
  const uint32_t words[8] = {core.r[0], core.r[1],  core.r[2], core.r[3], core.r[12], core.r[14], 0x08000100u,
                             apsr_flags(core) | 0x01000000u};
  for (int i = 0; i < 8; ++i) memory.store(frame_sp + 4 * i, 4, words[i]);
  if (follower != nullptr) follower->enter(frame_sp);
  core.r[13] = frame_sp, core.r[14] = kExcReturn;
  run(p.handler, 0x08000200u);
  EXPECT_EQ(core.r[15] | 1u, kExcReturn) << p.text;
  if (follower != nullptr) follower->leave(core);
  uint32_t back[8];
  for (int i = 0; i < 8; ++i) memory.load(core.r[13] + 4 * i, 4, &back[i]);
  for (int i = 0; i < 4; ++i) core.r[i] = back[i];
  core.r[12] = back[4], core.r[14] = back[5];
  set_apsr_flags(core, back[7]);
  core.r[13] += 32;
  return words[7];
}

// Two passes give the moves (registers, and every word stored, a byte too); the third is followed;
// then passes run one by one up to the first whose stacked xPSR or stores differ from the third's.
TEST(PassFollower, ATickInAWaitIsCountedNoFurtherThanItsStackedFlagsStay) {
  // Wait: LDR r3,[r5]; SUBS r3,r3,r6; CMP r3,#40 (the flags the tick stacks, no branch on them).
  // Handler: PUSH {r4,lr}; LDR r4,[r5]; ADDS r4,#n; STR r4,[r5]; MOVS r4,#1; STRB r4,[r5,#8];
  // POP {r4,pc}.
  const std::vector<uint16_t> wait = {0x682B, 0x1B9B, 0x2B28};
  const Period periods[] = {
      {"counting up by one to the compare", wait, {0xB510, 0x682C, 0x3401, 0x602C, 0x2401, 0x722C, 0xBD10}, 20, true},
      {"by two (two ticks in a unit)", wait, {0xB510, 0x682C, 0x3402, 0x602C, 0x2401, 0x722C, 0xBD10}, 9, true},
      {"near the sign of the difference", wait, {0xB510, 0x682C, 0x3401, 0x602C, 0x2401, 0x722C, 0xBD10},
       0x7FFFFFF0u, true},
      {"a byte stored moving: not followed", wait, {0xB510, 0x682C, 0x3401, 0x602C, 0x722C, 0xBD10}, 20, false},
  };
  for (const Period& p : periods) {
    std::vector<uint8_t> ram(kRamSize);
    RamOnly memory(ram);
    memory.store(kCounter, 4, p.counter);
    Core core;
    core.r[5] = kCounter, core.r[6] = 0, core.r[13] = kStackTop;
    pass(core, memory, p, nullptr);
    const std::vector<uint8_t> ram1 = ram;
    const Core c1 = core;
    std::vector<uint8_t> before = ram1;
    pass(core, memory, p, nullptr);
    std::array<uint32_t, 15> stride{};
    for (int i = 0; i < 15; ++i) stride[i] = core.r[i] - c1.r[i];
    // The words the second pass stored, with their moves (bytes where only a byte changed).
    std::vector<MovingWord> words;
    for (uint32_t offset = 0; offset < kRamSize; offset += 4) {
      uint32_t a = 0, b = 0, z = 0;
      std::memcpy(&a, &before[offset], 4), std::memcpy(&b, &ram[offset], 4), std::memcpy(&z, &ram1[offset], 4);
      const bool stored = kRam + offset >= kStackTop - 40 && kRam + offset < kStackTop;  // the frame and the pushes
      if (kRam + offset == kByte) words.push_back({kByte, static_cast<uint32_t>(ram[offset] - before[offset]) & 0xFFu, 1});
      else if (a != b || stored || kRam + offset == kCounter) words.push_back({kRam + offset, b - a});
    }
    PassFollower follower(stride, words.data(), words.size(), Following{.periods = true});
    const uint32_t xpsr = pass(core, memory, p, &follower);
    const uint64_t same = follower.same_path_passes();
    if (!p.follows) {
      EXPECT_EQ(same, 0u) << p.text;
      continue;
    }
    uint64_t actual = 1;
    for (Core c = core; actual < 1000 && pass(c, memory, p, nullptr) == xpsr; ++actual) {
    }
    EXPECT_GT(same, 1u) << p.text;
    EXPECT_LE(same, actual) << p.text;
  }
}

}  // namespace
}  // namespace sim::thumb
