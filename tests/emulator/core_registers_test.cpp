// The core's registers, whether the engine holds them or the interpreter does (its hand-in):
// every read and write must land where the core would keep it, so that an exception entry, a
// fault report or the loop watch sees the same values whichever of the two runs the core.
#include "cpu/core_registers.h"

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>

namespace sim::cpu {
namespace {

class CoreRegistersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), UC_ERR_OK);
    ASSERT_EQ(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), UC_ERR_OK);
    regs_.attach(uc_);
    load_state();
  }
  void TearDown() override { uc_close(uc_); }

  // The engine's registers as every case starts from.
  void load_state() {
    for (int i = 0; i < 13; ++i) engine_write(UC_ARM_REG_R0 + i, 0x1000u + static_cast<uint32_t>(i));
    engine_write(UC_ARM_REG_SP, 0x20001000u);
    engine_write(UC_ARM_REG_LR, 0x08000101u);
    engine_write(UC_ARM_REG_PC, 0x08000201u);
    engine_write(UC_ARM_REG_APSR_NZCVQG, 0x60000000u);  // Z and C
    engine_write(UC_ARM_REG_PRIMASK, 1);
    engine_write(UC_ARM_REG_BASEPRI, 0x40);
    engine_write(UC_ARM_REG_IPSR, 0);
  }

  uint32_t engine(int id) {
    uint32_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
  }
  void engine_write(int id, uint32_t v) { uc_reg_write(uc_, id, &v); }
  // The interpreter takes the core over as the interpreted blocks do: r0-r15 and the flags
  // copied out of the engine, the rest of xPSR and the masks as they are now.
  void hand_in() {
    const std::array<uint32_t, 16> values = regs_.engine_core_and_xpsr();
    for (int i = 0; i < 15; ++i) core_.r[i] = values[i];
    core_.r[15] = engine(UC_ARM_REG_PC) & ~1u;
    thumb::set_apsr_flags(core_, values[15]);
    regs_.hand_in.begin(core_, values[15],
                        {engine(UC_ARM_REG_PRIMASK), engine(UC_ARM_REG_BASEPRI), engine(UC_ARM_REG_FAULTMASK)});
  }
  // The loop watch's batch must say what reg() says, register by register.
  void expect_loop_state_as_reg() {
    const auto state = regs_.loop_state();
    for (size_t i = 0; i < kLoopState.size(); ++i) EXPECT_EQ(state[i], regs_.reg(kLoopState[i])) << "kLoopState[" << i << "]";
  }

  uc_engine* uc_ = nullptr;
  CoreRegisters regs_;
  thumb::Core core_;
};

TEST_F(CoreRegistersTest, LoopStateBatchAgreesWithSingleReadsInTheEngineAndInTheInterpreter) {
  expect_loop_state_as_reg();
  EXPECT_EQ(regs_.reg(UC_ARM_REG_R7), 0x1007u);
  hand_in();
  // The interpreter runs on: its registers and flags are the core's now, the engine's are stale.
  core_.r[3] = 0xCAFEF00Du;
  core_.r[13] = 0x20000F00u;
  core_.n = true;
  core_.z = false;
  expect_loop_state_as_reg();
  EXPECT_EQ(regs_.reg(UC_ARM_REG_R3), 0xCAFEF00Du);
  EXPECT_EQ(engine(UC_ARM_REG_R3), 0x1003u);
  EXPECT_EQ(regs_.reg(UC_ARM_REG_XPSR) & 0xF0000000u, 0xA0000000u);  // N and C
  EXPECT_EQ(regs_.reg(UC_ARM_REG_XPSR) & 0x0FFFFFFFu, engine(UC_ARM_REG_XPSR) & 0x0FFFFFFFu);  // Thumb bit, IPSR
  EXPECT_EQ(regs_.reg(UC_ARM_REG_PRIMASK), 1u);
  EXPECT_EQ(regs_.reg(UC_ARM_REG_BASEPRI), 0x40u);
  regs_.hand_in.end();
  EXPECT_EQ(regs_.reg(UC_ARM_REG_R3), 0x1003u);  // the engine's again
  expect_loop_state_as_reg();
}

TEST_F(CoreRegistersTest, WritesDuringHandInGoWhereTheCoreKeepsThem) {
  struct Case {
    const char* what;
    int id;
    uint32_t value;
    uint32_t interpreter_r15;   // PC as the interpreter holds it afterwards (0: unchanged)
    uint32_t interpreter_flags;  // N, Z, C, V in the top bits afterwards
    int engine_id;               // the engine register that must change (-1: none may): IPSR, or xPSR's NZCVQ
    uint32_t engine_value;
  };
  const Case cases[] = {
      {"r5", UC_ARM_REG_R5, 0x55u, 0, 0x60000000u, -1, 0},
      {"PC drops the Thumb bit", UC_ARM_REG_PC, 0x08000301u, 0x08000300u, 0x60000000u, -1, 0},
      {"NZCV: the interpreter's flags only", UC_ARM_REG_APSR_NZCV, 0x90000000u, 0, 0x90000000u, -1, 0},
      {"NZCVQG: the flags, and Q to the engine", UC_ARM_REG_APSR_NZCVQG, 0x18000000u, 0, 0x10000000u,
       UC_ARM_REG_XPSR, 0x18000000u},
      {"IPSR: the engine's", UC_ARM_REG_IPSR, 11, 0, 0x60000000u, UC_ARM_REG_IPSR, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    load_state();
    hand_in();
    const std::array<uint32_t, 16> engine_before = regs_.engine_core_and_xpsr();
    regs_.set_reg(c.id, c.value);
    if (c.id >= UC_ARM_REG_R0 && c.id <= UC_ARM_REG_R12) {
      EXPECT_EQ(core_.r[c.id - UC_ARM_REG_R0], c.value);
    }
    EXPECT_EQ(core_.r[15], c.interpreter_r15 != 0 ? c.interpreter_r15 : 0x08000200u);
    EXPECT_EQ(thumb::apsr_flags(core_), c.interpreter_flags);
    if (c.engine_id >= 0) {
      EXPECT_EQ(engine(c.engine_id) & (c.engine_id == UC_ARM_REG_IPSR ? 0x1FFu : 0xF8000000u), c.engine_value);
    } else {
      EXPECT_EQ(regs_.engine_core_and_xpsr(), engine_before);
    }
    EXPECT_EQ(engine(UC_ARM_REG_PC), 0x08000200u) << "the engine's PC waits for the hand-back";
    regs_.hand_in.end();
  }
}

TEST_F(CoreRegistersTest, HandBackBatchPutsTheInterpretersRegistersAndFlagsIntoTheEngine) {
  std::array<uint32_t, 16> values{};
  for (int i = 0; i < 15; ++i) values[i] = 0xA0000000u + static_cast<uint32_t>(i) * 0x111u;
  values[15] = 0x50000000u;  // Z and V
  regs_.set_engine_core_and_flags(values);
  const std::array<uint32_t, 16> back = regs_.engine_core_and_xpsr();
  for (int i = 0; i < 15; ++i) EXPECT_EQ(back[i], values[i]) << "r" << i;
  EXPECT_EQ(back[15] & 0xF0000000u, 0x50000000u);
  EXPECT_EQ(regs_.core_reg(14), values[14]);
  EXPECT_EQ(regs_.core_reg(13), values[13]);
}

}  // namespace
}  // namespace sim::cpu
