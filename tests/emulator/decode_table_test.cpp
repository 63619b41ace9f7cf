// The decode table: every encoding finds a row, and instructions as the ARMv7-M Architecture
// Reference Manual encodes them decode to their operation, their Cortex-M4 cycles (TRM,
// instruction timings) and the memory they reach.
#include "cpu/thumb/decode_table.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace sim::thumb {
namespace {

std::string name(uint16_t hw1, uint16_t hw2) {
  std::ostringstream s;
  s << std::hex << hw1;
  if (length(hw1) == 4) s << ' ' << hw2;
  return s.str();
}

TEST(DecodeTable, EveryEncodingHasARow) {
  for (uint32_t hw = 0; hw < 0xE800u; ++hw)
    EXPECT_NE(table::find(table::kThumb16, hw), nullptr) << name(static_cast<uint16_t>(hw), 0);
  std::mt19937 random(14);
  for (uint32_t hw1 = 0xE800u; hw1 <= 0xFFFFu; ++hw1) {
    for (int i = 0; i < 64; ++i) {
      const uint32_t hw2 = i == 0 ? 0 : i == 1 ? 0xFFFFu : random() & 0xFFFFu;
      ASSERT_NE(table::find(table::kThumb32, (hw1 << 16) | hw2), nullptr)
          << name(static_cast<uint16_t>(hw1), static_cast<uint16_t>(hw2));
    }
  }
}

struct Case {
  const char* text;
  uint16_t hw1, hw2;
  Op op;
  uint8_t cycles;
  bool may_branch = false;
  bool writes_memory = false;
  bool fp = false;
};

TEST(DecodeTable, InstructionsDecodeToTheirOperationAndCycles) {
  const Case cases[] = {
      {"ldr r0, [r1, #4]", 0x6848, 0, Op::kLdStImm, 2},
      {"strb r0, [r1]", 0x7008, 0, Op::kLdStImm, 1, false, true},
      {"ldr r0, [r1, r2]", 0x5888, 0, Op::kLdStReg16, 2},
      {"strh r0, [r1, r2]", 0x5288, 0, Op::kLdStReg16, 1, false, true},
      {"ldr r2, [pc, #4]", 0x4A01, 0, Op::kLdrLiteral, 2},
      {"str r0, [sp, #4]", 0x9001, 0, Op::kLdStImm, 1, false, true},
      {"push {r4, lr}", 0xB510, 0, Op::kPush, 3, false, true},
      {"pop {r4, pc}", 0xBD10, 0, Op::kPop, 3, true},
      {"stmia r1!, {r0, r1}", 0xC103, 0, Op::kLdmStm, 3, false, true},
      {"ldmia r2!, {r0, r1}", 0xCA03, 0, Op::kLdmStm, 3},
      {"bx lr", 0x4770, 0, Op::kBx, 1, true},
      {"blx r3", 0x4798, 0, Op::kBx, 1, true},
      {"mov pc, r0: left to the engine", 0x4687, 0, Op::kUnsupported, 1, true},
      {"add r0, r1", 0x4408, 0, Op::kAddHigh, 1},
      {"bne .", 0xD1FE, 0, Op::kBranchCond, 1, true},
      {"b .", 0xE7FE, 0, Op::kBranch, 1, true},
      {"cbz r0, +4", 0xB108, 0, Op::kCbz, 1, true},
      {"subs r0, #1", 0x3801, 0, Op::kImm8, 1},
      {"lsls r0, r1, #2", 0x0088, 0, Op::kShiftImm, 1},
      {"muls r0, r1", 0x4348, 0, Op::kDp16, 1},
      {"uxtb r0, r1", 0xB2C8, 0, Op::kExtend16, 1},
      {"it eq", 0xBF08, 0, Op::kIt, 1},
      {"nop", 0xBF00, 0, Op::kNop, 1},
      {"wfi", 0xBF30, 0, Op::kUnsupported, 1},
      {"svc 0", 0xDF00, 0, Op::kUnsupported, 1},
      {"udf 0", 0xDE00, 0, Op::kUnsupported, 1},
      {"bkpt 0", 0xBE00, 0, Op::kUnsupported, 1},
      {"cpsie i", 0xB662, 0, Op::kUnsupported, 1},
      {"ldr.w r0, [r1, #256]", 0xF8D1, 0x0100, Op::kLdSt32, 2},
      {"str.w r0, [r1, #-4]", 0xF841, 0x0C04, Op::kLdSt32, 1, false, true},
      {"ldrb.w r0, [r1, r2, lsl #1]", 0xF811, 0x0012, Op::kLdSt32, 2},
      {"ldr.w pc, [sp], #4: left to the engine", 0xF85D, 0xFB04, Op::kUnsupported, 2, true},
      {"pld [r0]", 0xF890, 0xF000, Op::kUnsupported, 1},
      {"ldrd r0, r1, [r2, #8]", 0xE9D2, 0x0102, Op::kLdrdStrd, 3},
      {"strd r0, r1, [r2]", 0xE9C2, 0x0100, Op::kLdrdStrd, 3, false, true},
      {"ldmia.w r0, {r1, r2, r3}", 0xE890, 0x000E, Op::kLdmStm, 4},
      {"stmdb r0!, {r1, r2}", 0xE920, 0x0006, Op::kLdmStm, 3, false, true},
      {"pop.w {r4-r11, pc}", 0xE8BD, 0x8FF0, Op::kLdmStm, 10, true},
      {"tbb [pc, r0]", 0xE8DF, 0xF000, Op::kUnsupported, 2, true},
      {"ldrex r0, [r1]", 0xE851, 0x0F00, Op::kUnsupported, 2},
      {"strex r2, r0, [r1]", 0xE841, 0x0200, Op::kUnsupported, 2, false, true},
      {"udiv r0, r1, r2", 0xFBB1, 0xF0F2, Op::kUnsupported, 2},
      {"sdiv r0, r1, r2", 0xFB91, 0xF0F2, Op::kUnsupported, 2},
      {"mul r0, r1, r2", 0xFB01, 0xF002, Op::kMul, 1},
      {"mla r0, r1, r2, r3", 0xFB01, 0x3002, Op::kUnsupported, 1},
      {"umull r0, r1, r2, r3", 0xFBA2, 0x0103, Op::kMulLong, 1},
      {"smlal r4, r5, r6, r7", 0xFBC6, 0x4507, Op::kMulLong, 1},
      {"umull r0, r0, r2, r3: one register for both halves, left to the engine", 0xFBA2, 0x0003, Op::kUnsupported, 1},
      {"smull r0, r1, sp, r3: left to the engine", 0xFB8D, 0x0103, Op::kUnsupported, 1},
      {"umaal r0, r1, r2, r3", 0xFBE2, 0x0163, Op::kUnsupported, 1},
      {"bl", 0xF000, 0xF800, Op::kBranch, 1, true},
      {"beq.w", 0xF000, 0x8000, Op::kBranchCond, 1, true},
      {"isb", 0xF3BF, 0x8F6F, Op::kUnsupported, 3},
      {"dmb", 0xF3BF, 0x8F5F, Op::kUnsupported, 1},
      {"nop.w (a weak call the linker resolved to nothing)", 0xF3AF, 0x8000, Op::kNop, 1},
      {"wfi.w", 0xF3AF, 0x8003, Op::kUnsupported, 1},
      {"mrs r0, primask", 0xF3EF, 0x8010, Op::kUnsupported, 1},
      {"movw r0, #0x1234", 0xF241, 0x2034, Op::kMovw, 1},
      {"movt r0, #0x4002", 0xF2C4, 0x0002, Op::kMovt, 1},
      {"adds.w r0, r1, #1", 0xF111, 0x0001, Op::kDpImm, 1},
      {"orr.w r0, r1, r2, lsl #3", 0xEA41, 0x00C2, Op::kDpReg, 1},
      {"ubfx r0, r1, #2, #3", 0xF3C1, 0x0082, Op::kUnsupported, 1},
      {"clz r0, r1", 0xFAB1, 0xF081, Op::kClz, 1},
      {"vadd.f32 s0, s1, s2", 0xEE30, 0x0A81, Op::kUnsupported, 1, false, true, true},
      {"vmla.f32 s0, s1, s2", 0xEE00, 0x0A81, Op::kUnsupported, 3, false, true, true},
      {"vfma.f32 s0, s1, s2", 0xEEA0, 0x0A81, Op::kUnsupported, 3, false, true, true},
      {"vdiv.f32 s0, s1, s2", 0xEE80, 0x0A81, Op::kUnsupported, 14, false, true, true},
      {"vsqrt.f32 s0, s1", 0xEEB1, 0x0AE0, Op::kUnsupported, 14, false, true, true},
      {"vneg.f32 s0, s1", 0xEEB1, 0x0A60, Op::kUnsupported, 1, false, true, true},
      {"vldr s0, [r0]", 0xED90, 0x0A00, Op::kUnsupported, 2, false, true, true},
      {"vldr d0, [r0]", 0xED90, 0x0B00, Op::kUnsupported, 3, false, true, true},
      {"vpush {s16, s17}", 0xED2D, 0x8A02, Op::kUnsupported, 3, false, true, true},
      {"vmov r0, r1, d0", 0xEC51, 0x0B10, Op::kUnsupported, 2, false, true, true},
      {"vmrs APSR_nzcv, fpscr", 0xEEF1, 0xFA10, Op::kUnsupported, 1, false, true, true},
      {"mcr p15: not floating point", 0xEE01, 0x0F10, Op::kUnsupported, 1, false, true, false},
  };
  for (const Case& c : cases) {
    const Instruction in = decode(c.hw1, c.hw2);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(in.length, c.hw1 >= 0xE800 ? 4 : 2);
    EXPECT_EQ(in.op, c.op);
    EXPECT_EQ(in.cost.cycles, c.cycles);
    EXPECT_EQ(in.cost.may_branch, c.may_branch);
    EXPECT_EQ(in.writes_memory, c.writes_memory);
    EXPECT_EQ(in.fp, c.fp);
  }
}

struct Operand {
  const char* text;
  uint16_t hw1, hw2;
  MemOperand memory;
};

TEST(DecodeTable, LoadsAndStoresReachTheirOperand) {
  const Operand cases[] = {
      {"ldr r0, [r1, #4]", 0x6848, 0, {true, 1, -1, 4, 0, 4}},
      {"strb r0, [r1, #3]", 0x70C8, 0, {true, 1, -1, 3, 0, 1}},
      {"ldrh r0, [r1, #6]", 0x88C8, 0, {true, 1, -1, 6, 0, 2}},
      {"ldr r0, [r1, r2]", 0x5888, 0, {true, 1, 2, 0, 0, 4}},
      {"stmia r1!, {r0, r1}", 0xC103, 0, {true, 1, -1, 0, 0, 8}},
      {"ldr.w r0, [r1, #256]", 0xF8D1, 0x0100, {true, 1, -1, 256, 0, 4}},
      {"str.w r0, [r1, #-4]", 0xF841, 0x0C04, {true, 1, -1, -4, 0, 4}},
      {"ldr r0, [r1], #4: the base as it is", 0xF851, 0x0B04, {true, 1, -1, 0, 0, 4}},
      {"ldrb.w r0, [r1, r2, lsl #1]", 0xF811, 0x0012, {true, 1, 2, 0, 1, 1}},
      {"ldrd r0, r1, [r2, #8]", 0xE9D2, 0x0102, {true, 2, -1, 8, 0, 8}},
      {"stmdb r0!, {r1, r2}", 0xE920, 0x0006, {true, 0, -1, -8, 0, 8}},
      {"ldrex r0, [r1, #4]", 0xE851, 0x0F01, {true, 1, -1, 4, 0, 4}},
      {"ldr r0, [sp, #4]: the stack", 0x9801, 0, {}},
      {"ldr r2, [pc, #4]: a literal", 0x4A01, 0, {}},
      {"ldr.w r0, [pc, #8]", 0xF8DF, 0x0008, {}},
      {"pop.w {r4-r11, pc}", 0xE8BD, 0x8FF0, {}},
      {"adds r0, r1, r2: no memory", 0x1888, 0, {}},
  };
  for (const Operand& c : cases) {
    const MemOperand m = decode(c.hw1, c.hw2).memory;
    SCOPED_TRACE(c.text);
    EXPECT_EQ(m.valid, c.memory.valid);
    if (!m.valid || !c.memory.valid) continue;
    EXPECT_EQ(m.base, c.memory.base);
    EXPECT_EQ(m.index, c.memory.index);
    EXPECT_EQ(m.offset, c.memory.offset);
    EXPECT_EQ(m.shift, c.memory.shift);
    EXPECT_EQ(m.span, c.memory.span);
  }
}

}  // namespace
}  // namespace sim::thumb
