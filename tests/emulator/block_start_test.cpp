// Block starts without fast-forward. Most of them take a quick path that only commits the block
// before and begins the next; the full path (events, exceptions, stops) runs only after
// something happened that could give it work. While a debugger's port exists every block start
// takes the full path, so a run with one and the same run without must not differ in anything
// the core, the clock or a device shows. With fast-forward the interpreter's block starts skip
// the checks likewise while nothing they read has changed: the same runs must leave the same.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "board/arm_board.h"
#include "cpu/emulator.h"

namespace sim {
namespace {

std::string test_image() {
  return (std::filesystem::path(QUILMOR_IMAGE).parent_path() / "emulator_test_image.elf").string();
}

// What a run leaves that the firmware, a model or a person could see.
struct Seen {
  uint64_t instructions = 0;
  uint64_t cycles = 0;
  std::array<uint32_t, 17> regs{};
  std::vector<uint8_t> sram;
  std::string devices;  // the screen and the servos' pulses, on the arm board
  std::string fault;
  bool operator==(const Seen&) const = default;
};

Seen seen(Emulator& cpu, Clock& clock) {
  static constexpr int kIds[17] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,
                                   UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9,
                                   UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
                                   UC_ARM_REG_PC,  UC_ARM_REG_XPSR};
  Seen s;
  s.instructions = cpu.instructions();
  s.cycles = clock.cycles();
  for (size_t i = 0; i < s.regs.size(); ++i) s.regs[i] = cpu.reg(kIds[i]);
  s.sram = cpu.read_bytes(0x20000000u, 0x20000);
  if (cpu.fault()) s.fault = cpu.fault()->summary();
  return s;
}

// A chip whose crystal starts in 100 us: the image reaches main sooner.
struct QuickCrystalChip {
  Stm32f407 chip;
  QuickCrystalChip() { chip.rcc().set_hse_startup(us(100)); }
};

// How the block starts are made: without fast-forward by the quick path or, with a debugger's
// port, every one by the full path; with fast-forward, mostly by the interpreter.
enum class Starts { kQuick, kFull, kInterpreted };

void set_up(Emulator& cpu, Starts starts) {
  cpu.set_fast_forward(starts == Starts::kInterpreted);
  if (starts == Starts::kFull) cpu.debug();
}

// The test image stopped at main's entry.
struct TestImageAtMain : QuickCrystalChip {
  Emulator cpu{chip, test_image()};
  explicit TestImageAtMain(Starts starts) {
    set_up(cpu, starts);
    EXPECT_EQ(cpu.run_to("main", ms(100)).reason, StopReason::kBreakpoint);
  }
};

// The test image from main's entry, one of its workloads started.
Seen test_image_workload(uint32_t command, Starts starts) {
  TestImageAtMain board(starts);
  Emulator& cpu = board.cpu;
  Stm32f407& chip = board.chip;
  cpu.write_u32(cpu.symbol("command"), command);
  // Many runs of odd lengths: each starts and ends the engine somewhere else in the workload.
  for (int i = 1; i <= 40; ++i) EXPECT_EQ(cpu.run_for(us(37) * static_cast<uint64_t>(i)).reason, StopReason::kTimeReached);
  return seen(cpu, chip.clock());
}

// The test image's calls: interrupts pended by register writes, preempting by priority, a tick
// held by PRIMASK until the unmasking instruction, supervisor calls.
Seen test_image_interrupts(Starts starts) {
  TestImageAtMain board(starts);
  Emulator& cpu = board.cpu;
  Stm32f407& chip = board.chip;
  EXPECT_TRUE(cpu.call("start_tick", {Arg::u32(2000)}).ok);
  // The tick's handler pends both device interrupts by a register write, once each time they
  // are enabled; from the second time on the blocks after the write are known.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(cpu.call("enable_exti_irqs", {}).ok);
    EXPECT_EQ(cpu.run_for(us(400)).reason, StopReason::kTimeReached);
  }
  // A device interrupt pended by a register write in thread mode preempts at the next block,
  // also once that block is known.
  for (uint32_t i = 1; i <= 3; ++i) {
    EXPECT_TRUE(cpu.call("pend_exti0_then_count", {}).ok);
    EXPECT_EQ(cpu.read_u32(cpu.symbol("exti0_runs_after_pend")), cpu.read_u32(cpu.symbol("exti0_runs")));
  }
  // Again and again: the blocks after the unmasking are known from the first time on.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(cpu.call("masked_wait", {Arg::u32(10'000)}).ok);
  EXPECT_TRUE(cpu.call("masked_wait", {Arg::u32(0)}).ok);
  // An SVC part-way through a block the quick path began: the block counted up to it once.
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(cpu.call("supervisor_call", {Arg::u32(i)}).r0, i);
  return seen(cpu, chip.clock());
}

// A register write that pends EXTI0 part-way through a loop, no barrier after it: the handler
// runs at the next block start, whoever begins it. Again and again: from the second time on the
// loop's blocks are the interpreter's. The counts the passes stored show where it ran.
Seen exti0_pended_mid_loop(Starts starts) {
  TestImageAtMain board(starts);
  Emulator& cpu = board.cpu;
  EXPECT_TRUE(cpu.call("enable_exti_irqs", {}).ok);
  Seen s;
  for (uint32_t i = 1; i <= 3; ++i) {
    EXPECT_TRUE(cpu.call("pend_exti0_mid_loop", {}).ok);
    // The write is in pass 3, whose block runs on through pass 4's stores: from pass 5 on the
    // passes see the handler's count.
    const uint32_t base = cpu.symbol("exti0_runs_by_pass");
    for (uint32_t pass = 0; pass < 8; ++pass)
      EXPECT_EQ(cpu.read_u32(base + 4 * pass), pass < 5 ? i - 1 : i) << "call " << i << ", pass " << pass;
  }
  s = seen(cpu, board.chip.clock());
  return s;
}

// The firmware on the arm: boot, the power-on gesture, the stick pushed; a stop asked for by an
// event part-way.
Seen firmware_steered(Starts starts) {
  ArmBoard board;
  Emulator cpu(board.chip(), QUILMOR_IMAGE);
  set_up(cpu, starts);
  board.nunchuk().set_buttons(true, true);
  board.clock().schedule_at(ms(2500), [&board] { board.nunchuk().set_buttons(false, false); });
  board.clock().schedule_at(ms(2700), [&cpu] { cpu.request_stop(); });
  board.clock().schedule_at(ms(3200), [&board] { board.nunchuk().set_stick(0xE0, 0x80); });
  EXPECT_EQ(cpu.run_until(ms(4000)).reason, StopReason::kStopRequested);
  const Picos stopped = board.clock().now();
  EXPECT_EQ(cpu.run_until(ms(4000)).reason, StopReason::kTimeReached);
  Seen s = seen(cpu, board.clock());
  s.devices = "stopped at " + std::to_string(stopped) + ";";
  for (const auto& row : board.lcd().rows()) s.devices += "[" + row + "]";
  for (size_t i = 0; i < ArmBoard::kServos; ++i) s.devices += " " + std::to_string(board.servo(i).pulse_us());
  return s;
}

// A register-only loop of a million passes with no event until its exit: the quick path runs
// it in long stretches, each many times longer than the instructions it counts in one word
// with the cycles (block_cache.h); every instruction and cycle must still be counted.
Seen register_loop(Starts starts) {
  Stm32f407 chip;
  const auto image = std::filesystem::path(QUILMOR_IMAGE).parent_path() / "bench_busy_loop_short.elf";
  Emulator cpu(chip, image.string());
  set_up(cpu, starts);
  EXPECT_EQ(cpu.run_until(ms(10'000)).reason, StopReason::kExited);
  Seen s = seen(cpu, chip.clock());
  s.devices = "r2 " + std::to_string(cpu.reg(UC_ARM_REG_R2));
  return s;
}

struct Case {
  const char* what;
  std::function<Seen(Starts)> run;
};
const Case kCases[] = {
    {"waiting on the tick's counter", [](Starts s) { return test_image_workload(1, s); }},
    {"polling COUNTFLAG", [](Starts s) { return test_image_workload(2, s); }},
    {"sleeping in WFI between ticks", [](Starts s) { return test_image_workload(3, s); }},
    {"bounded waits and counted delays", [](Starts s) { return test_image_workload(4, s); }},
    {"register countdowns cut by the tick", [](Starts s) { return test_image_workload(6, s); }},
    {"the display driver on port E", [](Starts s) { return test_image_workload(7, s); }},
    {"interrupts pended, preempting, held by PRIMASK", test_image_interrupts},
    {"an interrupt pended mid-loop by a register write", exti0_pended_mid_loop},
    {"the firmware steered, stopped by an event", firmware_steered},
    {"a register loop with no event for millions of cycles", register_loop},
};

void expect_alike(const Seen& a, const Seen& b) {
  EXPECT_EQ(a.fault, "");
  EXPECT_EQ(a.instructions, b.instructions);
  EXPECT_EQ(a.cycles, b.cycles);
  EXPECT_EQ(a.regs, b.regs);
  EXPECT_TRUE(a.sram == b.sram);
  EXPECT_EQ(a.devices, b.devices);
}

TEST(BlockStart, TheQuickPathLeavesEverythingAsTheFullPathDoes) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    expect_alike(c.run(Starts::kQuick), c.run(Starts::kFull));
  }
}

TEST(BlockStart, InterpretedStartsLeaveEverythingAsTheEngineDoes) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    expect_alike(c.run(Starts::kInterpreted), c.run(Starts::kQuick));
  }
}

// A read past the end of SRAM in a block the quick path has begun many times: the fault is
// reported at the same load, time and count as on the full path.
TEST(BlockStart, AFaultInABlockTheQuickPathBeganIsReportedAsOnTheFullPath) {
  auto fault = [](Starts starts) {
    TestImageAtMain board(starts);
    EXPECT_FALSE(board.cpu.call("fault_reading_upwards", {Arg::u32(0x2001FF00u)}).ok);
    Seen s = seen(board.cpu, board.chip.clock());
    if (const auto& f = board.cpu.fault())
      s.devices = "pc " + std::to_string(f->pc) + " at " + std::to_string(f->when) + " address " +
                  std::to_string(f->address.value_or(0));
    return s;
  };
  const Seen quick = fault(Starts::kQuick);
  const Seen full = fault(Starts::kFull);
  EXPECT_NE(quick.fault.find("unmapped"), std::string::npos) << quick.fault;
  EXPECT_NE(quick.devices.find("address " + std::to_string(0x20020000u)), std::string::npos) << quick.devices;
  EXPECT_EQ(quick.fault, full.fault);
  EXPECT_EQ(quick.devices, full.devices);
  EXPECT_EQ(quick.instructions, full.instructions);
  EXPECT_EQ(quick.cycles, full.cycles);
  EXPECT_EQ(quick.regs, full.regs);
}

}  // namespace
}  // namespace sim
