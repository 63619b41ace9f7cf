// The emulated core on a test image: boot, exceptions, faults, time, fast-forward, calls.
#include "cpu/emulator.h"

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace sim {
namespace {

constexpr uint64_t kTickCycles = 168'000;  // SystemCoreClock / 1000 at 168 MHz

std::string test_image() {
  return (std::filesystem::path(QUILMOR_IMAGE).parent_path() / "emulator_test_image.elf").string();
}

// A board and a core stopped at main's entry, after the reset code.
struct Booted {
  Stm32f407 chip;
  Emulator cpu{chip, test_image()};
  explicit Booted(bool fast_forward = true) {
    cpu.set_fast_forward(fast_forward);
    const RunResult r = cpu.run_to("main", ms(100));
    EXPECT_EQ(r.reason, StopReason::kBreakpoint) << (cpu.fault() ? cpu.fault()->describe() : "");
  }
  void start(uint32_t command) { cpu.write_u32(cpu.symbol("command"), command); }
  uint32_t u32(const char* name) { return cpu.read_u32(cpu.symbol(name)); }
};

TEST(Emulator, BootsThroughTheResetCodeToMain) {
  Booted b;
  EXPECT_EQ(b.cpu.pc(), b.cpu.symbol("main") & ~1u);
  EXPECT_EQ(b.u32("initialised"), 0x5EED1234u);
  EXPECT_EQ(b.u32("zero_initialised"), 0u);
  EXPECT_EQ(b.u32("SystemCoreClock"), 168'000'000u);
  EXPECT_GT(b.cpu.instructions(), 0u);
  EXPECT_FALSE(b.cpu.fault());
}

// What the interpreter does not do (here a load multiple from an unaligned address) it leaves
// to the engine at that instruction, which runs it as it would without fast-forward.
TEST(Emulator, LeavesToTheEngineWhatTheInterpreterDoesNotDo) {
  std::vector<CallResult> results;
  std::vector<uint64_t> instructions, cycles;
  for (bool fast_forward : {true, false}) {
    Booted b(fast_forward);
    b.cpu.write_u32(0x20000000u, 0x11111100u);
    b.cpu.write_u32(0x20000004u, 0x33222222u);
    b.cpu.write_u32(0x20000008u, 0x00443333u);
    results.push_back(b.cpu.call("unaligned_multiple_load", {}, ms(10)));
    ASSERT_TRUE(results.back().ok) << results.back().error;
    instructions.push_back(b.cpu.instructions());
    cycles.push_back(b.chip.clock().cycles());
  }
  EXPECT_EQ(results[0].r0, results[1].r0);
  EXPECT_EQ(instructions[0], instructions[1]);
  EXPECT_EQ(cycles[0], cycles[1]);
}

// Code patched in flash between runs (as a test or a debugger does) is the code that runs next,
// also where a block of the same length was run, and remembered, before.
TEST(Emulator, RunsFlashAsPatchedBetweenRuns) {
  Booted b;
  const std::vector<Arg> args = {Arg::i32(1), Arg::i32(2), Arg::i32(3), Arg::i32(4), Arg::i32(5), Arg::i32(6)};
  const auto before = b.cpu.call("sum_words", args);
  ASSERT_TRUE(before.ok) << before.error;
  EXPECT_EQ(before.i32(), 1 + 2 * 2 + 3 * 3 + 4 * 4 + 5 * 5 + 6 * 6);
  // sum_words adds e * 5 with `add r0, r4` (0x4420) 0x18 bytes in; `add r0, r0` doubles instead.
  const uint32_t at = (b.cpu.symbol("sum_words") & ~1u) + 0x18;
  uint16_t insn = 0;
  b.cpu.read_bytes(at, &insn, 2);
  ASSERT_EQ(insn, 0x4420) << "the test image's sum_words has changed: find its `add r0, r4` again";
  const uint16_t doubled = 0x4400;
  b.cpu.write_bytes(at, &doubled, 2);
  const auto after = b.cpu.call("sum_words", args);
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_EQ(after.i32(), 2 * (1 + 2 * 2 + 3 * 3 + 4 * 4) + 6 * 6);
}

TEST(Emulator, RejectsImagesItCannotRun) {
  const auto dir = std::filesystem::temp_directory_path();
  const std::string text = (dir / "emulator_test_not_elf.txt").string();
  std::ofstream(text) << "not an image\n";
  struct Case {
    std::string path;
    std::string says;
  };
  const Case cases[] = {
      {"/nonexistent/quilmor.elf", "cannot open"},
      {text, "not an ELF file"},
      {"/proc/self/exe", "not"},  // the host's own x86-64 executable
  };
  for (const auto& c : cases) {
    Stm32f407 chip;
    try {
      Emulator cpu(chip, c.path);
      ADD_FAILURE() << c.path << " was accepted";
    } catch (const ImageError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.path), std::string::npos) << what;
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
  }
}

TEST(Emulator, SysTickInterruptsEveryReloadPeriodInHandlerMode) {
  Booted b;
  b.chip.clock().set_core_hz(168'000'000);
  b.start(1);
  const RunResult r = b.cpu.run_for(ms(100));
  ASSERT_EQ(r.reason, StopReason::kTimeReached) << (b.cpu.fault() ? b.cpu.fault()->describe() : "");
  // 168000 cycles per tick at 168 MHz: 1 kHz, give or take the tick started after main.
  const uint32_t ticks = b.u32("ticks");
  EXPECT_GE(ticks, 99u);
  EXPECT_LE(ticks, 100u);
  EXPECT_EQ(b.chip.systick().wraps(), ticks);
  EXPECT_EQ(b.u32("tick_ipsr"), 15u);
  EXPECT_EQ(b.u32("waits_done"), ticks);
  EXPECT_EQ(b.cpu.reg(UC_ARM_REG_IPSR), 0u);
}

TEST(Emulator, RegisterAccessesSeeTheTimeOfTheirInstruction) {
  Booted b;
  ASSERT_TRUE(b.cpu.call("start_tick", {Arg::u32(0xFFFFFF)}).ok);
  const auto r = b.cpu.call("systick_read_spacing", {});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.r0, 7u);  // five adds, one cycle each, and the second load, two
}

TEST(Emulator, SupervisorCallEntersItsHandlerAndReturns) {
  Booted b;
  const auto r = b.cpu.call("supervisor_call", {Arg::u32(0xC0FFEE)});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.r0, 0xC0FFEEu);  // unstacked unchanged
  EXPECT_EQ(b.u32("svc_ipsr"), 11u);
  EXPECT_EQ(b.u32("svc_r0"), 0xC0FFEEu);
  EXPECT_EQ(b.cpu.reg(UC_ARM_REG_IPSR), 0u);
}

TEST(Emulator, DeviceInterruptsPreemptByPriorityAndTailChain) {
  Booted b;
  ASSERT_TRUE(b.cpu.call("enable_exti_irqs", {}).ok);
  ASSERT_TRUE(b.cpu.call("start_tick", {Arg::u32(5000)}).ok);
  const auto r = b.cpu.call("masked_wait", {Arg::u32(0)});  // a few blocks in thread mode
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(b.cpu.call("hang", {}, us(100)).error.find("did not return") != std::string::npos);
  ASSERT_FALSE(b.cpu.fault()) << b.cpu.fault()->describe();
  EXPECT_EQ(b.u32("exti0_seen_in_tick"), 1u);  // nested inside the tick's handler
  EXPECT_EQ(b.u32("exti1_seen_in_tick"), 0u);  // held until the tick returned
  EXPECT_EQ(b.u32("exti0_runs"), 1u);
  EXPECT_EQ(b.u32("exti1_runs"), 1u);
  EXPECT_EQ(b.u32("exti0_ipsr"), 16u + 6u);
  EXPECT_EQ(b.cpu.reg(UC_ARM_REG_IPSR), 0u);
  EXPECT_FALSE(b.chip.nvic().active(16 + 6) || b.chip.nvic().active(16 + 7) || b.chip.nvic().active(15));
}

TEST(Emulator, SliceObserverRunsEachPeriodAndMayStopTheRun) {
  Booted b;
  b.start(1);
  int slices = 0;
  Emulator& cpu = b.cpu;
  const Picos start = b.chip.clock().now();
  b.cpu.set_slice_observer(ms(1), [&] {
    if (++slices == 7) cpu.request_stop();
  });
  const RunResult r = b.cpu.run_until(start + ms(20));
  EXPECT_EQ(r.reason, StopReason::kStopRequested);
  EXPECT_EQ(slices, 7);
  EXPECT_LE(b.chip.clock().now(), (start / ms(1) + 8) * ms(1));
  EXPECT_EQ(b.cpu.run_until(start + ms(20)).reason, StopReason::kTimeReached);
  EXPECT_GE(slices, 19);
}

TEST(Emulator, MaskedTickIsTakenRightAfterUnmasking) {
  Booted b;
  ASSERT_TRUE(b.cpu.call("start_tick", {Arg::u32(2000)}).ok);
  const auto r = b.cpu.call("masked_wait", {Arg::u32(10'000)});  // several tick periods
  ASSERT_TRUE(r.ok) << r.error;
  const uint32_t before = b.u32("masked_before");
  EXPECT_EQ(b.u32("masked_during"), before);
  EXPECT_EQ(b.u32("masked_after"), before + 1);
}

TEST(Emulator, FloatingPointRegistersOfInterruptedCodeSurviveTheHandler) {
  Booted b;
  ASSERT_TRUE(b.cpu.call("start_tick", {Arg::u32(500)}).ok);
  const uint32_t ticks_before = b.u32("ticks");
  const auto r = b.cpu.call("fp_stress", {Arg::u32(20), Arg::u32(2000)});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.r0, 0u);
  EXPECT_GT(b.u32("ticks") - ticks_before, 100u);  // the handler did run in between
}

TEST(Emulator, FaultsStopTheRunWithAReport) {
  struct Case {
    const char* function;
    const char* exception;
    std::optional<uint32_t> address;
  };
  const Case cases[] = {
      {"fault_unmapped_read", "read of an unmapped address", 0x30000000u},
      {"fault_unmapped_write", "write to an unmapped address", 0x30000004u},
      {"fault_flash_write", "write to flash", 0x08000100u},
      {"fault_undefined", "undefined instruction", std::nullopt},
      {"fault_unhandled_irq", "IRQ 0 (WWDG) reached Default_Handler", std::nullopt},
      {"fault_pendsv", "PendSV reached Default_Handler", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    Booted b;
    const auto r = b.cpu.call(c.function, {});
    EXPECT_FALSE(r.ok);
    ASSERT_TRUE(b.cpu.fault());
    const Fault& f = *b.cpu.fault();
    EXPECT_NE(f.exception.find(c.exception), std::string::npos) << f.describe();
    EXPECT_EQ(f.address, c.address) << f.describe();
    EXPECT_NE(r.error.find(f.exception), std::string::npos);
    EXPECT_NE(f.summary().find("PC 0x"), std::string::npos);
    EXPECT_FALSE(f.recent.empty());  // SystemInit's register writes at least
    // The run ended there and then, not at the call's time limit.
    EXPECT_LT(b.chip.clock().now() - f.when, us(10));
    // The core stays stopped.
    EXPECT_EQ(b.cpu.run_for(ms(1)).reason, StopReason::kFault);
  }
  {
    SCOPED_TRACE("the PC of a faulting load is the load's");
    Booted b;
    b.cpu.call("fault_unmapped_read", {});
    ASSERT_TRUE(b.cpu.fault());
    const uint32_t pc = b.cpu.fault()->pc;
    uint16_t insn = 0;
    b.cpu.read_bytes(pc, &insn, 2);
    EXPECT_EQ(b.cpu.image().name_at(pc).value_or(""), "fault_unmapped_read");
    EXPECT_TRUE((insn & 0xF800u) == 0x6800u || (insn & 0xFFF0u) == 0xF8D0u) << std::hex << insn;  // LDR
  }
  {
    SCOPED_TRACE("undefined instruction PC");
    Booted b;
    b.cpu.call("fault_undefined", {});
    ASSERT_TRUE(b.cpu.fault());
    EXPECT_EQ(b.cpu.fault()->pc, b.cpu.symbol("fault_undefined") & ~1u);
  }
}

TEST(Emulator, FloatingPointBeforeCpacrGrantsTheFpuFaults) {
  Stm32f407 chip;
  Emulator cpu(chip, test_image());  // straight after reset: SystemInit has not enabled the FPU
  const auto r = cpu.call("third", {Arg::f32(1.0f)});
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(cpu.fault());
  EXPECT_NE(cpu.fault()->exception.find("NOCP"), std::string::npos) << cpu.fault()->describe();
  const uint32_t fn = cpu.symbol("third") & ~1u;
  EXPECT_GE(cpu.fault()->pc, fn);
  EXPECT_LT(cpu.fault()->pc, fn + 16);
}

// What a run leaves behind that the firmware or a person could see.
struct Outcome {
  uint64_t instructions;
  uint64_t cycles;
  Picos time;
  std::vector<uint8_t> sram;
  uint32_t ticks, waits, pc;
  bool operator==(const Outcome&) const = default;
};
Outcome run_workload(uint32_t command, bool fast_forward, Picos length) {
  Booted b(fast_forward);
  b.chip.clock().set_core_hz(168'000'000);
  b.start(command);
  const RunResult r = b.cpu.run_for(length);
  EXPECT_EQ(r.reason, StopReason::kTimeReached) << (b.cpu.fault() ? b.cpu.fault()->describe() : "");
  if (fast_forward) {
    EXPECT_GT(b.cpu.skipped_instructions(), b.cpu.instructions() / 2) << "command " << command;
    EXPECT_LE(b.cpu.interpreted_instructions(), b.cpu.skipped_instructions());
  } else {
    EXPECT_EQ(b.cpu.skipped_instructions(), 0u);
    EXPECT_EQ(b.cpu.interpreted_instructions(), 0u);
  }
  return {b.cpu.instructions(), b.chip.clock().cycles(), b.chip.clock().now(), b.cpu.read_bytes(0x20000000u, 0x20000),
          b.u32("ticks"), b.u32("waits_done"), b.cpu.pc()};
}

TEST(Emulator, RunsAreIdenticalWithAndWithoutFastForward) {
  // 1: waiting for the tick's counter; 2: polling COUNTFLAG; 4: bounded waits with a counter in
  // memory and counted delays, run by the interpreter between events; 6: waits counted down in
  // a register, whose passes are jumped over whole up to the last one or the next tick.
  for (uint32_t command : {1u, 2u, 4u, 6u}) {
    SCOPED_TRACE(command);
    const Outcome first = run_workload(command, true, ms(30));
    const Outcome again = run_workload(command, true, ms(30));
    const Outcome slow = run_workload(command, false, ms(30));
    EXPECT_TRUE(first == again);
    EXPECT_TRUE(first == slow) << first.instructions << " vs " << slow.instructions << ", waits " << first.waits
                               << " vs " << slow.waits;
    EXPECT_GE(first.waits, 29u);
  }
}

TEST(Emulator, MemoryWrittenBetweenRunsEndsAnIdleWait) {
  std::vector<std::array<uint64_t, 3>> outcomes;
  for (bool fast_forward : {true, false}) {
    SCOPED_TRACE(fast_forward);
    Booted b(fast_forward);
    b.start(5);
    ASSERT_EQ(b.cpu.run_for(ms(2)).reason, StopReason::kTimeReached);  // main's clock set-up, then the wait
    // Stopped at many different points of the wait; the flag is seen at once in the run after
    // it is set, not after the idle wait was skipped on what the runs before had seen.
    for (int i = 1; i <= 30; ++i) ASSERT_EQ(b.cpu.run_for(ns(100) * static_cast<uint64_t>(i)).reason, StopReason::kTimeReached);
    EXPECT_EQ(b.u32("flag_seen"), 0u);
    b.cpu.write_u32(b.cpu.symbol("host_flag"), 1);
    ASSERT_EQ(b.cpu.run_for(us(2)).reason, StopReason::kTimeReached);
    EXPECT_EQ(b.u32("flag_seen"), 1u);
    outcomes.push_back({b.cpu.instructions(), b.chip.clock().cycles(), b.cpu.pc()});
  }
  EXPECT_EQ(outcomes[0], outcomes[1]);
}

TEST(Emulator, WfiSleepsUntilTheTick) {
  Booted b;
  b.chip.clock().set_core_hz(168'000'000);
  b.start(3);
  ASSERT_EQ(b.cpu.run_for(ms(20)).reason, StopReason::kTimeReached);
  EXPECT_GE(b.u32("waits_done"), 19u);
  EXPECT_LT(b.cpu.instructions(), 20 * kTickCycles / 10);  // asleep most of the time
}

TEST(Emulator, CallsPassArgumentsAndResultsByTheHardFloatProcedureCallStandard) {
  Booted b;
  {
    const auto r = b.cpu.call("sum_words", {Arg::i32(1), Arg::i32(2), Arg::i32(3), Arg::i32(-4), Arg::i32(5), Arg::i32(6)});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.i32(), 1 + 4 + 9 - 16 + 25 + 36);
  }
  {
    // 64-bit values in r2:r3 and on the stack, 8-byte aligned.
    const auto r = b.cpu.call("mix_long", {Arg::i32(7), Arg::i64(1'000'000'000'000), Arg::i32(2), Arg::i64(-3)});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(static_cast<int64_t>(r.u64()), 7 + 3'000'000'000'000 - 2 - 15);
  }
  {
    // a in s0, b in d1, c back-fills s1, d in s4, e in d3.
    const auto r = b.cpu.call("mix_float", {Arg::f32(1), Arg::f64(2), Arg::f32(3), Arg::f32(4), Arg::f64(5)});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.s0, 54321.0f);
  }
  {
    const auto r = b.cpu.call("div_double", {Arg::f64(1.0), Arg::f64(3.0)});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.d0, 1.0 / 3.0);
    const auto f = b.cpu.call("third", {Arg::f32(1.0f)});
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.s0, 1.0f / 3.0f);
  }
  {
    const uint32_t rec = b.cpu.scratch_alloc(24);
    const int32_t values[4] = {1, 2, 3, 4};
    const float scale = 2.5f;
    b.cpu.write_bytes(rec, values, sizeof values);
    b.cpu.write_bytes(rec + 16, &scale, 4);
    const auto r = b.cpu.call("scale_record", {Arg::ptr(rec)});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.i32(), 25);
    EXPECT_EQ(static_cast<int32_t>(b.cpu.read_u32(rec + 20)), 25);
    EXPECT_NE(b.cpu.scratch_alloc(4), rec);
  }
  // The caller's state is back: main still runs on from its entry.
  EXPECT_EQ(b.cpu.pc(), b.cpu.symbol("main") & ~1u);
}

TEST(Emulator, HangingCallIsReportedAfterItsLimit) {
  Booted b;
  const Picos start = b.chip.clock().now();
  const auto r = b.cpu.call("hang", {}, ms(5));
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("did not return within 5.000 ms"), std::string::npos) << r.error;
  EXPECT_EQ(b.chip.clock().now(), start + ms(5));
  EXPECT_FALSE(b.cpu.fault());
  EXPECT_TRUE(b.cpu.call("third", {Arg::f32(3.0f)}).ok);
}

TEST(Emulator, RequestStopEndsTheRunAtTheNextBlock) {
  Booted b;
  b.chip.clock().set_core_hz(168'000'000);
  b.start(1);
  Emulator& cpu = b.cpu;
  b.chip.clock().schedule_at(b.chip.clock().now() + ms(3), [&cpu] { cpu.request_stop(); });
  const RunResult r = b.cpu.run_for(ms(50));
  EXPECT_EQ(r.reason, StopReason::kStopRequested);
  EXPECT_GE(r.time, ms(3));
  EXPECT_LT(r.time, ms(4));
  EXPECT_EQ(b.cpu.run_for(ms(1)).reason, StopReason::kTimeReached);
}

}  // namespace
}  // namespace sim
