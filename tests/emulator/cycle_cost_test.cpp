// The core's cycle counts as the board's clock shows them: small sequences with the cycles the
// Cortex-M4 takes for them, and the firmware's Delay loop at 7 cycles a pass.
#include <gtest/gtest.h>

#include <filesystem>

#include "cpu/emulator.h"

namespace sim {
namespace {

struct Core {
  Stm32f407 chip;
  Emulator cpu{chip, (std::filesystem::path(QUILMOR_IMAGE).parent_path() / "emulator_test_image.elf").string()};
  Core() {
    const RunResult r = cpu.run_to("main", ms(100));  // the reset code enables the FPU
    EXPECT_EQ(r.reason, StopReason::kBreakpoint) << (cpu.fault() ? cpu.fault()->describe() : "");
  }
  // Core cycles of one call, from the function's first instruction to its return.
  uint64_t cycles_of(const char* function, std::vector<Arg> args = {}) {
    const uint64_t before = chip.clock().cycles();
    const CallResult r = cpu.call(function, args);
    EXPECT_TRUE(r.ok) << function << ": " << r.error;
    return chip.clock().cycles() - before;
  }
};

TEST(CycleCost, SequencesTakeTheCyclesOfTheCortexM4) {
  struct Case {
    const char* function;
    uint64_t cycles;
    const char* why;
  };
  // A taken branch is 1 + 2 for the pipeline refill; `bx lr` ends every sequence: 3.
  const Case cases[] = {
      {"cycles_return", 3, "bx lr: a taken branch"},
      {"cycles_branch_not_taken", 1 + 1 + 1 + 1 + 3, "movs, cmp, beq not taken, nop"},
      {"cycles_branch_taken", 1 + 1 + 3 + 3, "movs, cmp, beq taken over the nop"},
      {"cycles_call", 2 + 3 + 3 + 2 + 2, "push {lr}, bl, the callee's bx lr, pop {pc} with its refill"},
      {"cycles_pop_pc", 5 + 5 + 2, "push and pop of four registers, the pop loading PC refills"},
      {"cycles_load", 2 + 3, "ldr"},
      {"cycles_literal_load", 2 + 3, "ldr from a literal"},
      {"cycles_load_pair", 2 + 1 + 3, "the second of two loads pipelines"},
      {"cycles_load_dependent", 1 + 1 + 2 + 2 + 3, "mov, str, ldr after a store, ldr on the loaded address"},
      {"cycles_store", 1 + 1 + 3, "str and strb go to the write buffer"},
      {"cycles_load_pc", 1 + 2 + 2, "str lr, ldr pc with its refill"},
      {"cycles_table_branch", 1 + 2 + 2 + 3, "movs, tbb with its refill"},
      {"cycles_multiply_divide", 1 + 1 + 2 + 1 + 1 + 3, "movs, movs, udiv, mul, umull"},
      {"cycles_float_arithmetic", 1 + 3 + 14 + 14 + 3, "vadd, vmla, vdiv, vsqrt"},
      {"cycles_float_memory", 2 + 3 + 3 + 2 + 3, "vldr, vpush and vpop of two, vstr"},
  };
  Core core;
  for (const Case& c : cases) {
    EXPECT_EQ(core.cycles_of(c.function), c.cycles) << c.function << ": " << c.why;
  }
  // Instructions are still counted one each.
  const uint64_t before = core.cpu.instructions();
  core.cycles_of("cycles_branch_not_taken");
  EXPECT_EQ(core.cpu.instructions() - before, 5u);
}

TEST(CycleCost, FirmwareDelayLoopPassIsSevenCycles) {
  Stm32f407 chip;
  Emulator cpu(chip, QUILMOR_IMAGE);
  ASSERT_EQ(cpu.run_to("main", ms(200)).reason, StopReason::kBreakpoint);
  ASSERT_TRUE(cpu.call("VORN_DELAY_Init", {}).ok);
  ASSERT_TRUE(cpu.call("VORN_DELAY_DisableDelayTimer", {}).ok);  // no tick inside the measurement
  const uint32_t mult = cpu.read_u32(cpu.symbol("mult"));
  EXPECT_EQ(mult, 24u);
  auto cycles_of_delay = [&](uint32_t micros) {
    const uint64_t before = chip.clock().cycles();
    EXPECT_TRUE(cpu.call("Delay", {Arg::u32(micros)}).ok);
    return chip.clock().cycles() - before;
  };
  // ldr 2, subs 1, str 1, bne taken 1 + 2: the pass Delay's calibration rests on, so that a
  // microsecond is 168 cycles.
  const uint64_t one = cycles_of_delay(1);
  const uint64_t many = cycles_of_delay(1001);
  EXPECT_EQ(many - one, 1000u * mult * 7u);
  EXPECT_EQ(many - one, 1000u * 168u);
}

}  // namespace
}  // namespace sim
