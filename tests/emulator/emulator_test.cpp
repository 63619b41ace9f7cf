// The emulated core on a test image: boot, exceptions, faults, time, fast-forward, calls.
#include "cpu/emulator.h"

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>

#include "tests/support/bus_log.h"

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
    // These tests time the core from main's entry, where the image's SystemInit waits for the
    // crystal once more; a quick crystal keeps that wait out of their time budgets.
    chip.rcc().set_hse_startup(us(100));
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

TEST(Emulator, AStopRequestedFromAModelsEventEndsTheRunThereAndTheNextRunGoesOn) {
  Booted b;
  b.start(1);
  int ticks = 0;
  Emulator& cpu = b.cpu;
  Clock& clock = b.chip.clock();
  const Picos start = clock.now();
  // A model's periodic event that asks the core to stop on its seventh run.
  std::function<void()> tick = [&] {
    if (++ticks == 7) cpu.request_stop();
    clock.schedule_in(ms(1), tick);
  };
  clock.schedule_in(ms(1), tick);
  const RunResult r = cpu.run_until(start + ms(20));
  EXPECT_EQ(r.reason, StopReason::kStopRequested);
  EXPECT_EQ(ticks, 7);
  EXPECT_GE(clock.now(), start + ms(7));
  EXPECT_LT(clock.now(), start + ms(8));  // at the next block boundary, not at the run's end
  EXPECT_EQ(cpu.run_until(start + ms(20)).reason, StopReason::kTimeReached);
  EXPECT_GE(ticks, 19);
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

// The handlers' floating-point registers are stacked only when a handler reaches its first
// FPU instruction (lazily, as the core does): the interrupted code must not notice, also when a
// handler that has not reached one yet is preempted by one that does.
TEST(Emulator, FloatingPointRegistersOfInterruptedCodeSurviveTheHandler) {
  struct Case {
    const char* name;
    bool nested;  // every tick preempted by EXTI0 before its own FPU code; both clobber s0-s15
  };
  for (const Case& c : {Case{"tick alone", false}, Case{"tick preempted by EXTI0", true}}) {
    SCOPED_TRACE(c.name);
    Booted b;
    ASSERT_TRUE(b.cpu.call("start_tick", {Arg::u32(500)}).ok);
    if (c.nested) {
      ASSERT_TRUE(b.cpu.call("nest_fp_in_ticks", {}).ok);
    }
    const uint32_t ticks_before = b.u32("ticks"), exti0_before = b.u32("exti0_runs");
    const auto r = b.cpu.call("fp_stress", {Arg::u32(20), Arg::u32(2000)});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.r0, 0u);
    EXPECT_GT(b.u32("ticks") - ticks_before, 100u);  // the handler did run in between
    if (c.nested) {
      EXPECT_GT(b.u32("exti0_runs") - exti0_before, 100u);
    }
  }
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

// Fast-forward must not change what a fault report says: the exception, its PC, its time and
// the bus accesses before it, also where they were made by passes it jumped or interpreted.
struct FaultSeen {
  std::string exception;
  uint32_t pc;
  Picos when;
  std::vector<BusAccess> recent;
  uint64_t skipped;
};
FaultSeen fault_of(const char* function, std::vector<Arg> args, bool fast_forward) {
  Booted b(fast_forward);
  EXPECT_TRUE(b.cpu.call("start_tick", {Arg::u32(20'000)}).ok);
  const auto r = b.cpu.call(function, std::move(args), ms(10));
  EXPECT_FALSE(r.ok);
  if (!b.cpu.fault()) return {};
  const Fault& f = *b.cpu.fault();
  return {f.exception, f.pc, f.when, f.recent, b.cpu.skipped_instructions()};
}

TEST(Emulator, FaultReportsAreTheSameWithAndWithoutFastForward) {
  const struct {
    const char* what;
    const char* function;
    std::vector<Arg> args;
    const char* fault;     // in the report without fast-forward
    bool fast_forwarded;   // the case shows nothing unless fast-forward skipped something
    bool same_pc;
    bool same_recent;      // the bus accesses the report lists
  } cases[] = {
      {"an encoding with a reserved bit set, in a block the interpreter would run", "fault_reserved_bit",
       {Arg::u32(1)}, "undefined instruction", false, true, false},
      {"a fault right after a counted delay, its passes run outside the engine", "fault_after_delay", {},
       "read of an unmapped address", true, false, false},
      {"a fault right after a counted wait over RAM, its passes run by the pass runner", "fault_after_counted_wait",
       {Arg::u32(1000)}, "read of an unmapped address", true, true, false},
      {"a fault right after a wait whose polls were jumped over", "fault_after_wait", {},
       "read of an unmapped address", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FaultSeen fast = fault_of(c.function, c.args, true);
    const FaultSeen slow = fault_of(c.function, c.args, false);
    if (c.fast_forwarded) {
      EXPECT_GT(fast.skipped, 0u) << "nothing was fast-forwarded: the case shows nothing";
    }
    EXPECT_NE(slow.exception.find(c.fault), std::string::npos) << slow.exception;
    if (!c.fast_forwarded) {
      EXPECT_EQ(fast.exception, slow.exception);
    }
    if (c.same_pc) {
      EXPECT_EQ(fast.pc, slow.pc);
    }
    EXPECT_EQ(fast.when, slow.when);
    if (!c.same_recent) continue;
    ASSERT_EQ(slow.recent.size(), 32u);
    ASSERT_EQ(fast.recent.size(), slow.recent.size());
    for (size_t i = 0; i < slow.recent.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(fast.recent[i].when, slow.recent[i].when);
      EXPECT_EQ(fast.recent[i].address, slow.recent[i].address);
      EXPECT_EQ(fast.recent[i].value, slow.recent[i].value);
      EXPECT_EQ(fast.recent[i].size, slow.recent[i].size);
      EXPECT_EQ(fast.recent[i].write, slow.recent[i].write);
      EXPECT_EQ(fast.recent[i].mapped, slow.recent[i].mapped);
    }
  }
}

// A counted loop over a register a model reports on every read: each read reaches the model,
// fast-forward or not, so the findings are the same.
TEST(Emulator, CountedLoopsOverReservedRegistersReportEveryRead) {
  for (const char* function : {"read_reserved", "read_unmodelled"}) {
    SCOPED_TRACE(function);
    std::vector<std::vector<std::pair<Picos, std::string>>> findings;
    std::vector<uint64_t> accesses;
    for (bool fast_forward : {true, false}) {
      Booted b(fast_forward);
      b.chip.diagnostics().clear();
      const uint64_t before = b.chip.bus().access_count();
      ASSERT_TRUE(b.cpu.call(function, {Arg::u32(500)}).ok);
      accesses.push_back(b.chip.bus().access_count() - before);
      findings.emplace_back();
      for (const Finding& f : b.chip.diagnostics().findings()) findings.back().emplace_back(f.when, f.message);
    }
    EXPECT_EQ(findings[0].size(), 500u);
    EXPECT_EQ(findings[0], findings[1]);
    EXPECT_EQ(accesses[0], accesses[1]);
  }
}

// A counted loop patched between runs counts as patched: register_countdown's `subs r0, #1`
// made `subs r0, #2` reads the port every other pass of the 500 (what fast-forward knew of the
// loop before the patch no longer holds).
TEST(Emulator, CountedLoopsRunFlashAsPatchedBetweenRuns) {
  for (bool fast_forward : {true, false}) {
    SCOPED_TRACE(fast_forward ? "fast-forward" : "no fast-forward");
    Booted b(fast_forward);
    ASSERT_TRUE(b.cpu.call("register_countdown", {Arg::u32(500)}).ok);
    const uint32_t at = (b.cpu.symbol("register_countdown") & ~1u) + 0x04;
    uint16_t insn = 0;
    b.cpu.read_bytes(at, &insn, 2);
    ASSERT_EQ(insn, 0x3801) << "the test image's register_countdown has changed: find its `subs r0, #1` again";
    const uint16_t by_two = 0x3802;
    b.cpu.write_bytes(at, &by_two, 2);
    const uint64_t before = b.chip.bus().access_count();
    ASSERT_TRUE(b.cpu.call("register_countdown", {Arg::u32(500)}).ok);
    EXPECT_EQ(b.chip.bus().access_count() - before, 250u);
  }
}

// A bounded status poll entered just after another loop (poll_after_wait in the test image):
// after a few passes its passes run as counted passes, logged together, whether the status is
// read in the loop or through a call, rather than one by one until a pass of the loop left
// behind would have grown long (the I2C driver enters one such poll per bus condition and
// byte). Events that change nothing it reads but whose leads end the passes' horizon one after
// the other (as an I2C byte's edges do) do not bring it back to the engine: once such an event
// has run, the passes go on to the next horizon. The reads and instructions are those of
// fast-forward off.
TEST(Emulator, PollsEnteredAfterAnotherLoopAreCountedSoon) {
  constexpr uint32_t kPasses = 2000;
  struct Case {
    const char* name;
    uint32_t through_call;
    int narrow_events;  // 5 us apart, each declaring a lead of 1 us
  };
  const Case cases[] = {
      {"the status read in the loop", 0, 0},
      {"the status read through a call", 1, 0},
      {"the status read in the loop, across narrow events", 0, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint64_t, 2> reads{}, one_by_one{}, instructions{};
    for (const bool fast_forward : {false, true}) {
      Booted b(fast_forward);
      Clock& clock = b.chip.clock();
      const Clock::Narrow elsewhere{b.chip.gpio(4).reach(), us(1), 0};  // port E: nothing the poll reads
      for (int i = 1; i <= c.narrow_events; ++i) clock.schedule_in(us(5) * i, [] {}, elsewhere);
      const Bus& bus = b.chip.bus();
      const uint64_t accesses = bus.access_count(), made = bus.accesses_made(), ran = b.cpu.instructions();
      const Picos start = clock.now();
      const CallResult done = b.cpu.call("poll_after_wait", {Arg::u32(kPasses), Arg::u32(c.through_call)});
      ASSERT_TRUE(done.ok) << done.error;
      EXPECT_EQ(done.r0, 0u) << "the poll ended before its counter ran out: the case shows nothing";
      EXPECT_GT(clock.now() - start, us(5) * c.narrow_events + us(1)) << "the events came after the poll: the case shows nothing";
      reads[fast_forward] = bus.access_count() - accesses;
      one_by_one[fast_forward] = bus.accesses_made() - made;
      instructions[fast_forward] = b.cpu.instructions() - ran;
    }
    EXPECT_EQ(reads[true], reads[false]);
    EXPECT_EQ(instructions[true], instructions[false]);
    EXPECT_EQ(one_by_one[false], kPasses + 3);
    // The short wait's 3 reads and a few passes of the poll's; 128 if it ran until a long pass,
    // two or three more for each event if each sent it back to the engine.
    EXPECT_LE(one_by_one[true], 3u + 8u) << one_by_one[true] << " of " << kPasses + 3 << " reads made one by one";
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
Outcome outcome_of(Booted& b) {
  return {b.cpu.instructions(), b.chip.clock().cycles(), b.chip.clock().now(), b.cpu.read_bytes(0x20000000u, 0x20000),
          b.u32("ticks"), b.u32("waits_done"), b.cpu.pc()};
}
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
  return outcome_of(b);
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

// ---- calls replayed: the display driver of the test image (kDisplayDriver) -----------------

constexpr uint32_t kDisplayDriver = 7;
constexpr int kPortD = 3, kPortE = 4;

// The display the test image drives on port E (test_image.cpp has its pins). It latches the
// byte on PE0-7 at the strobe's falling edge, unless reading, and holds busy (PE10) high a
// while after; it answers a read (PE12 high) with a status byte on PE0-7; and it toggles its
// sync line (PE11) by itself, after each of `sync_periods` in turn (none: it stays put).
class PortEDisplay {
 public:
  struct Transfer {
    Picos when;
    bool data;
    uint8_t byte;
    bool operator==(const Transfer&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const Transfer& t) {
      return os << (t.data ? "data 0x" : "command 0x") << std::hex << int{t.byte} << std::dec << " at " << t.when << " ps";
    }
  };
  static constexpr int kStrobe = 8, kSelect = 9, kBusy = 10, kSync = 11, kRead = 12;

  PortEDisplay(Stm32f407& chip, bool sync_level, std::vector<Picos> sync_periods)
      : clock_(chip.clock()), port_(chip.gpio(kPortE)), sync_(sync_level), sync_periods_(std::move(sync_periods)) {
    port_.drive(kBusy, false);
    port_.drive(kSync, sync_);
    port_.pin(kStrobe).subscribe([this](bool high) {
      if (!high && !port_.level(kRead)) latch();
    });
    port_.pin(kRead).subscribe([this](bool high) { answer(high); });
    if (!sync_periods_.empty()) schedule_sync();
  }
  const std::vector<Transfer>& transfers() const { return transfers_; }

 private:
  void latch() {
    uint8_t byte = 0;
    for (int n = 0; n < 8; ++n) byte = static_cast<uint8_t>(byte | port_.level(n) << n);
    const bool data = port_.level(kSelect);
    transfers_.push_back({clock_.now(), data, byte});
    port_.drive(kBusy, true);
    const Picos busy = data ? ns(900) : byte == 0x01 ? us(5) : us(2);  // home takes longest
    clock_.schedule_in(busy, [this] { port_.drive(kBusy, false); });
  }
  // The status: the count of bytes taken, modulo 8, under a ready bit; the driver reads it once
  // a frame, so that it is seldom what it was the last time.
  void answer(bool reading) {
    const auto status = static_cast<uint8_t>(0x40u | (transfers_.size() & 7u));
    for (int n = 0; n < 8; ++n) port_.drive(n, reading ? std::optional<bool>(status >> n & 1u) : std::nullopt);
  }
  void schedule_sync() {
    clock_.schedule_in(sync_periods_[next_period_++ % sync_periods_.size()], [this] {
      sync_ = !sync_;
      port_.drive(kSync, sync_);
      schedule_sync();
    });
  }

  Clock& clock_;
  Gpio& port_;
  bool sync_;
  std::vector<Picos> sync_periods_;
  size_t next_period_ = 0;
  std::vector<Transfer> transfers_;
};

// What the models of the GPIO ports were asked, and what ports D and E did, with the times:
// every register write, every change of a pin's level.
class PortTrace {
 public:
  struct Write {
    Picos when;
    uint32_t address, value;
    uint8_t size;
    bool operator==(const Write&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const Write& w) {
      return os << std::hex << "0x" << w.address << " = 0x" << w.value << std::dec << " (" << int{w.size} << " bytes) at "
                << w.when << " ps";
    }
  };
  struct Edge {
    Picos when;
    int port, pin;
    bool level;
    bool operator==(const Edge&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const Edge& e) {
      return os << "P" << static_cast<char>('A' + e.port) << e.pin << (e.level ? " high" : " low") << " at " << e.when << " ps";
    }
  };

  explicit PortTrace(Stm32f407& chip) : clock_(chip.clock()) {
    chip.bus().set_observer([this](const BusAccess& a) {
      if (a.write && a.address - 0x40020000u < 0x2400u) writes_.push_back({a.when, a.address, a.value, a.size});
    });
    for (int port : {kPortD, kPortE})
      for (int pin = 0; pin < Gpio::kPins; ++pin)
        chip.gpio(port).pin(pin).subscribe([this, port, pin](bool level) { edges_.push_back({clock_.now(), port, pin, level}); });
  }
  const std::vector<Write>& writes() const { return writes_; }
  const std::vector<Edge>& edges() const { return edges_; }

 private:
  Clock& clock_;
  std::vector<Write> writes_;
  std::vector<Edge> edges_;
};

// Two runs' records of one kind are the same, or the first difference is reported.
template <typename Record>
void expect_same(const std::vector<Record>& got, const std::vector<Record>& expected, const char* what) {
  const auto [a, b] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  if (a == got.end() && b == expected.end()) return;
  std::ostringstream os;
  os << what << ": " << got.size() << " vs " << expected.size() << "; from #" << (a - got.begin()) << " on: ";
  if (a != got.end()) os << *a;
  else os << "(none)";
  os << " vs ";
  if (b != expected.end()) os << *b;
  else os << "(none)";
  ADD_FAILURE() << os.str();
}

// How the display's sync line behaves during a run.
struct SyncLine {
  const char* name;
  bool level;                  // at the start
  std::vector<Picos> periods;  // between toggles, in turn; none: held
};
const SyncLine kUnevenSync = {"toggled after 17, 29, 23 and 41 us in turn", false, {us(17), us(29), us(23), us(41)}};

// The core as a debugger sees it where a run stopped.
struct Stop {
  Picos when;
  uint64_t instructions;
  std::array<uint32_t, 17> registers;  // r0-r12, SP, LR, PC, xPSR
  bool operator==(const Stop&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Stop& s) {
    os << s.instructions << " instructions at " << s.when << " ps, registers" << std::hex;
    for (uint32_t r : s.registers) os << " " << r;
    return os << std::dec;
  }
};
Stop stop_of(Booted& b) {
  Stop s{b.chip.clock().now(), b.cpu.instructions(), {}};
  for (int n = 0; n < 13; ++n) s.registers[n] = b.cpu.reg(UC_ARM_REG_R0 + n);
  s.registers[13] = b.cpu.reg(UC_ARM_REG_SP);
  s.registers[14] = b.cpu.reg(UC_ARM_REG_LR);
  s.registers[15] = b.cpu.pc();
  s.registers[16] = b.cpu.reg(UC_ARM_REG_XPSR);
  return s;
}

// The test image driving the display, with everything the board saw recorded.
struct DisplayBench {
  Booted b;
  PortEDisplay display;
  PortTrace trace;
  std::vector<Stop> stops;
  DisplayBench(bool fast_forward, const SyncLine& sync, uint32_t command = kDisplayDriver)
      : b(fast_forward), display(b.chip, sync.level, sync.periods), trace(b.chip) {
    b.chip.clock().set_core_hz(168'000'000);
    b.start(command);
  }
  // Runs on for `length`, in pieces of `slice` (0: at once).
  void run(Picos length, Picos slice = 0) {
    const Picos end = b.chip.clock().now() + length;
    while (b.chip.clock().now() < end) {
      const Picos until = slice == 0 ? end : std::min(end, b.chip.clock().now() + slice);
      const RunResult r = b.cpu.run_until(until);
      ASSERT_EQ(r.reason, StopReason::kTimeReached) << (b.cpu.fault() ? b.cpu.fault()->describe() : "");
      stops.push_back(stop_of(b));
    }
  }
};

// Replayed calls make every access at its cycle and leave the core and RAM as executing them
// would: the models see the same writes at the same times, the pins change alike, the display
// takes the same bytes, and the firmware ends in the same state, registers and all. Also when
// the sync line makes replays go another way part-way, and at every stop of runs stopped at
// arbitrary points.
TEST(Emulator, DisplayDriverRunsAlikeWithAndWithoutFastForward) {
  struct Case {
    SyncLine sync;
    Picos slice;
  };
  const Case cases[] = {
      {{"held high", true, {}}, 0},
      {kUnevenSync, 0},
      {{"toggled every 3 us, oftener than a row is sent", false, {us(3)}}, 0},
      {kUnevenSync, ns(7'300)},  // runs stopped every 7.3 us
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sync.name) + (c.slice != 0 ? ", in slices" : ""));
    DisplayBench fast(true, c.sync), again(true, c.sync), slow(false, c.sync);
    fast.run(ms(20), c.slice);
    again.run(ms(20), c.slice);
    slow.run(ms(20), c.slice);
    ASSERT_GT(fast.b.cpu.replayed_instructions(), 0u);
    EXPECT_EQ(slow.b.cpu.replayed_instructions(), 0u);
    const Outcome first = outcome_of(fast.b), second = outcome_of(again.b), reference = outcome_of(slow.b);
    EXPECT_TRUE(first == second);
    EXPECT_TRUE(first == reference) << first.instructions << " vs " << reference.instructions << " instructions, "
                                    << first.cycles << " vs " << reference.cycles << " cycles";
    EXPECT_GE(fast.b.u32("display_frames"), 100u);
    EXPECT_GE(reference.ticks, 90u);  // 5 kHz, from main's set-up on
    for (const DisplayBench* other : {&again, &slow}) {
      SCOPED_TRACE(other == &slow ? "against fast-forward off" : "against a second run");
      expect_same(fast.trace.writes(), other->trace.writes(), "GPIO register writes");
      expect_same(fast.trace.edges(), other->trace.edges(), "pin changes");
      expect_same(fast.display.transfers(), other->display.transfers(), "bytes the display took");
      expect_same(fast.stops, other->stops, "the core where the runs stopped");
    }
  }
}

// The mechanism engages: with the sync line toggling, most of the driver's instructions are in
// calls replayed, not executed (about four in five; a tenth if callee-saved registers that only
// pass through had to match too, since the frame and row counters live there).
TEST(Emulator, DisplayDriverCallsAreMostlyReplayed) {
  DisplayBench bench(true, kUnevenSync);
  bench.run(ms(20));
  const uint64_t instructions = bench.b.cpu.instructions();
  EXPECT_GT(bench.b.cpu.replayed_instructions(), instructions / 2) << bench.b.cpu.replayed_instructions() << " of "
                                                                   << instructions;
}

// A replay passes over a run of reads that nothing consults without writing each answer down;
// where the call goes another way after the run (the sync line high), the core it resumes with,
// and a fork's stores, may take one of those answers: the one kept must be the one read
// (alike_reads in the test image).
TEST(Emulator, ReplayedRunsOfAlikeReadsKeepTheirAnswers) {
  constexpr uint32_t kAlikeReads = 8;
  const SyncLine lines[] = {kUnevenSync, {"toggled every 3 us", false, {us(3)}}};
  for (const SyncLine& sync : lines) {
    SCOPED_TRACE(sync.name);
    DisplayBench fast(true, sync, kAlikeReads), slow(false, sync, kAlikeReads);
    fast.run(ms(10));
    slow.run(ms(10));
    ASSERT_GT(fast.b.cpu.replayed_instructions(), fast.b.cpu.instructions() / 4);
    EXPECT_GT(fast.b.u32("waits_done"), 1000u);
    const Outcome got = outcome_of(fast.b), reference = outcome_of(slow.b);
    EXPECT_TRUE(got == reference) << got.instructions << " vs " << reference.instructions << " instructions";
    EXPECT_EQ(fast.b.u32("alike_sum"), slow.b.u32("alike_sum"));
    EXPECT_NE(slow.b.u32("alike_kept"), 0u);  // the sync line's level was kept
    expect_same(fast.stops, slow.stops, "the core where the runs stopped");
    // The reads passed over are still accesses: counted, and among the latest a fault lists.
    EXPECT_TRUE(test_support::same_bus_log(fast.b.chip.bus(), slow.b.chip.bus()));
  }
}

// The bus's count and its latest accesses (what a fault report lists) are those of the run
// without fast-forward wherever a run stops: the reads a replay passes over are logged in their
// place among the accesses it makes, whether it ends, goes another way or stops short.
TEST(Emulator, ReplayedCallsLeaveTheBusLogAsMadeAtEveryStop) {
  constexpr uint32_t kAlikeReads = 8;
  for (const Picos slice : {ns(7'300), ns(2'900)}) {
    SCOPED_TRACE(slice);
    DisplayBench fast(true, kUnevenSync, kAlikeReads), slow(false, kUnevenSync, kAlikeReads);
    for (int stop = 0; stop < 400; ++stop) {
      fast.run(slice);
      slow.run(slice);
      ASSERT_TRUE(test_support::same_bus_log(fast.b.chip.bus(), slow.b.chip.bus())) << "stop " << stop;
    }
    EXPECT_GT(fast.b.cpu.replayed_instructions(), fast.b.cpu.instructions() / 4);
  }
}

// A recorded call's inputs include the RAM it reads: a row of the image changed by the host
// between runs is sent as changed from then on; blanked, it is no longer sent; and changed back,
// it is sent as before (the first recordings then match again).
TEST(Emulator, ReplayedCallsFollowRamChangedBetweenRuns) {
  constexpr uint32_t kRow = 3;
  const std::array<uint32_t, 4> images = {0x66556655, 0x3B2C1D0E, 0, 0x66556655};  // the row, phase by phase
  std::vector<std::vector<PortEDisplay::Transfer>> transfers;
  std::vector<Outcome> outcomes;
  for (bool fast_forward : {true, false}) {
    SCOPED_TRACE(fast_forward);
    DisplayBench bench(fast_forward, kUnevenSync);
    const uint32_t row = bench.b.cpu.symbol("display_image") + kRow * 4;
    ASSERT_EQ(bench.b.cpu.read_u32(row), images[0]);
    std::vector<Picos> changes;  // when each phase after the first began
    for (size_t phase = 0; phase < images.size(); ++phase) {
      if (phase > 0) {
        changes.push_back(bench.b.chip.clock().now());
        bench.b.cpu.write_u32(row, images[phase]);
      }
      bench.run(ms(6));
      if (phase == 0 && fast_forward) {
        EXPECT_GT(bench.b.cpu.replayed_instructions(), 0u);
      }
    }

    // Each sending of a row (its address command, then its four bytes, inverted in odd fields)
    // carries the image as it was when it was sent; one that straddles a change may carry either.
    const auto phase_at = [&](Picos t) { return std::upper_bound(changes.begin(), changes.end(), t) - changes.begin(); };
    const auto& sent = bench.display.transfers();
    std::array<int, 4> changed_rows{}, next_rows{};
    for (size_t i = 0; i + 4 < sent.size(); ++i) {
      if (sent[i].data || (sent[i].byte != (0x80u | kRow) && sent[i].byte != (0x80u | (kRow + 1)))) continue;
      const auto phase = phase_at(sent[i].when);
      if (phase != phase_at(sent[i + 4].when)) continue;
      if (sent[i].byte != (0x80u | kRow)) {
        ++next_rows[phase];
        continue;
      }
      ++changed_rows[phase];
      const uint32_t image = sent[i + 1].byte == (images[phase] & 0xFFu) ? images[phase] : ~images[phase];
      for (size_t column = 0; column < 4; ++column) {
        EXPECT_TRUE(sent[i + 1 + column].data);
        EXPECT_EQ(sent[i + 1 + column].byte, (image >> (8 * column)) & 0xFFu)
            << "phase " << phase << ", column " << column << " sent at " << sent[i + 1 + column].when << " ps";
      }
    }
    for (size_t phase = 0; phase < images.size(); ++phase) {
      SCOPED_TRACE(phase);
      EXPECT_GE(next_rows[phase], 40);  // the frames went on
      if (images[phase] == 0) {
        EXPECT_EQ(changed_rows[phase], 0);
      } else {
        EXPECT_GE(changed_rows[phase], 40);
      }
    }
    transfers.push_back(sent);
    outcomes.push_back(outcome_of(bench.b));
  }
  expect_same(transfers[0], transfers[1], "bytes the display took, fast-forward on and off");
  EXPECT_TRUE(outcomes[0] == outcomes[1]);
}

// A call that touches no peripheral is replayed when it meets the same inputs again: the
// registers it takes and every word of RAM it loads (weighted_sum in the test image). One word
// of its table changed by the host, it is run, and answers from the new word; changed back,
// the first recordings replay again. Fast-forward on and off end alike.
TEST(Emulator, PureCallsReplayOnlyWhatTheyReadUnchanged) {
  constexpr uint32_t kPureSums = 9, kWord = 5;
  const std::array<uint32_t, 3> words = {9, 0x9E3779B9, 9};  // pure_table[kWord], phase by phase
  auto expected_sum = [](const std::array<uint32_t, 8>& table, uint32_t seed) {
    uint32_t sum = seed;
    for (uint32_t i = 0; i < 6 + (seed & 1u); ++i) sum = sum * 31u + (table[i] ^ i);
    return sum;
  };
  std::vector<Outcome> outcomes;
  for (bool fast_forward : {true, false}) {
    SCOPED_TRACE(fast_forward ? "fast-forward on" : "fast-forward off");
    Booted b(fast_forward);
    b.chip.clock().set_core_hz(168'000'000);
    b.start(kPureSums);
    const uint32_t table = b.cpu.symbol("pure_table"), sums = b.cpu.symbol("pure_sums");
    std::array<uint32_t, 8> host_table = {3, 1, 4, 1, 5, 9, 2, 6};
    for (size_t phase = 0; phase < words.size(); ++phase) {
      SCOPED_TRACE(phase);
      host_table[kWord] = words[phase];
      b.cpu.write_u32(table + kWord * 4, words[phase]);
      const uint64_t replayed = b.cpu.replayed_instructions(), executed = b.cpu.instructions();
      const uint32_t waits = b.u32("waits_done");
      const RunResult r = b.cpu.run_for(ms(2));
      ASSERT_EQ(r.reason, StopReason::kTimeReached) << (b.cpu.fault() ? b.cpu.fault()->describe() : "");
      EXPECT_GT(b.u32("waits_done"), waits + 1000);
      for (uint32_t seed = 0; seed < 4; ++seed) {
        EXPECT_EQ(b.cpu.read_u32(sums + seed * 4), expected_sum(host_table, seed)) << "seed " << seed;
      }
      if (fast_forward) {  // most of the sums' instructions, after the first few calls of each phase
        EXPECT_GT(b.cpu.replayed_instructions() - replayed, (b.cpu.instructions() - executed) / 2);
      }
    }
    if (!fast_forward) {
      EXPECT_EQ(b.cpu.replayed_instructions(), 0u);
    }
    outcomes.push_back(outcome_of(b));
  }
  EXPECT_TRUE(outcomes[0] == outcomes[1]) << outcomes[0].instructions << " vs " << outcomes[1].instructions;
}

// Code patched in flash between runs is what runs next, also in calls that were replayed from
// recordings of the old code: the row address command, `orr r0, r0, #0x80` in display_send_row,
// made 0xC0 | row.
TEST(Emulator, ReplayedCallsRunFlashAsPatchedBetweenRuns) {
  std::vector<std::vector<PortEDisplay::Transfer>> transfers;
  for (bool fast_forward : {true, false}) {
    SCOPED_TRACE(fast_forward);
    DisplayBench bench(fast_forward, kUnevenSync);
    const uint32_t function = bench.b.cpu.symbol("display_send_row") & ~1u;
    std::optional<uint32_t> orr;  // the immediate's halfword of `orr.w r0, r0, #0x80`
    for (uint32_t at = function; at < function + 0x30 && !orr; at += 2) {
      std::array<uint16_t, 2> insn{};
      bench.b.cpu.read_bytes(at, insn.data(), 4);
      if (insn[0] == 0xF040 && insn[1] == 0x0080) orr = at + 2;
    }
    ASSERT_TRUE(orr) << "the test image's display_send_row has changed: find its row address command again";
    bench.run(ms(4));
    if (fast_forward) {
      EXPECT_GT(bench.b.cpu.replayed_instructions(), 0u);
    }
    const Picos patched = bench.b.chip.clock().now();
    const uint16_t command = 0x00C0;
    bench.b.cpu.write_bytes(*orr, &command, 2);
    bench.run(ms(4));

    std::array<int, 2> before{}, after{};  // row commands 0x8r, 0xCr
    for (const PortEDisplay::Transfer& t : bench.display.transfers()) {
      if (t.data || t.byte == 0x01) continue;
      auto& counts = t.when < patched ? before : after;
      ASSERT_TRUE((t.byte & 0xB8) == 0x80) << t;
      ++counts[t.byte >> 6 & 1];
    }
    EXPECT_GE(before[0], 300);
    EXPECT_EQ(before[1], 0);
    EXPECT_LE(after[0], 1);  // a row begun before the patch
    EXPECT_GE(after[1], 300);
    transfers.push_back(bench.display.transfers());
  }
  expect_same(transfers[0], transfers[1], "bytes the display took, fast-forward on and off");
}

// What a device does on an edge that a replayed write causes may go beyond what the call reads
// next: here the display's ready edge, 0.9 to 5 us after its strobe and so inside the call that
// strobed, or the strobe's own falling edge, at the write itself, raises an interrupt (as an
// EXTI line on that pin would) or stops the run (as a test watching the display does). Either
// takes effect there, at the next instruction boundary, with fast-forward as without, also for
// calls recorded before the interrupt was enabled or the watch set.
TEST(Emulator, DeviceAnswersInsideReplayedCallsTakeEffectAtOnce) {
  enum class Effect { kInterrupt, kStop };
  struct Edge {
    const char* name;
    int pin;  // the edge is this pin going low
  };
  constexpr Edge kEdges[] = {{"the ready edge, an event after the strobe", PortEDisplay::kBusy},
                             {"the strobe falling, at the write", PortEDisplay::kStrobe}};
  constexpr int kExti0 = Nvic::kFirstDeviceException + 6;  // EXTI0_IRQHandler counts exti0_runs
  for (const Edge& edge : kEdges) {
    for (Effect effect : {Effect::kInterrupt, Effect::kStop}) {
      SCOPED_TRACE(edge.name);
      SCOPED_TRACE(effect == Effect::kInterrupt ? "an interrupt" : "a stop");
      std::vector<Outcome> outcomes;
      std::vector<std::vector<PortTrace::Write>> writes;
      for (bool fast_forward : {true, false}) {
        int edges = 0;
        DisplayBench bench(fast_forward, {"held high", true, {}});
        bench.run(ms(1));
        if (fast_forward) {
          ASSERT_GT(bench.b.cpu.replayed_instructions(), 0u);
        }
        Nvic& nvic = bench.b.chip.nvic();
        Emulator& cpu = bench.b.cpu;
        if (effect == Effect::kInterrupt) cpu.write_u32(0xE000E100u, 1u << 6);  // NVIC ISER0: EXTI0 on
        bench.b.chip.gpio(kPortE).pin(edge.pin).subscribe([&](bool high) {
          if (high) return;
          if (effect == Effect::kInterrupt)
            nvic.set_pending(kExti0);
          else if (++edges == 3)
            cpu.request_stop();
        });
        const RunResult r = cpu.run_for(us(50));
        EXPECT_EQ(r.reason, effect == Effect::kStop ? StopReason::kStopRequested : StopReason::kTimeReached);
        outcomes.push_back(outcome_of(bench.b));
        writes.push_back(bench.trace.writes());
        if (effect == Effect::kInterrupt) {
          EXPECT_GE(bench.b.u32("exti0_runs"), 10u);
        }
      }
      expect_same(writes[0], writes[1], "GPIO register writes, fast-forward on and off");
      EXPECT_TRUE(outcomes[0] == outcomes[1])
          << outcomes[0].instructions << " vs " << outcomes[1].instructions << " instructions, stopped at "
          << outcomes[0].time << " vs " << outcomes[1].time << " ps, pc 0x" << std::hex << outcomes[0].pc
          << " vs 0x" << outcomes[1].pc;
    }
  }
}
}  // namespace
}  // namespace sim
