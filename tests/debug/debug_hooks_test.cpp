// The debugger's hold on the core: a stop anywhere (a block's start or its middle, a loop the
// fast-forward would jump, a handler) shows the state the engine has there without fast-forward,
// and a run stopped and resumed many times ends exactly as the run that never stopped.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <array>
#include <bit>
#include <string>
#include <vector>

#include "board/arm_board.h"
#include "cpu/debug_hooks.h"
#include "cpu/emulator.h"
#include "cpu/thumb/decode.h"

namespace sim {
namespace {

// What a debugger sees of the core at a stop.
struct CoreState {
  std::array<uint32_t, 17> regs{};
  uint64_t cycles = 0;
  uint64_t instructions = 0;
  std::vector<uint8_t> sram;
  bool operator==(const CoreState&) const = default;
};

struct Board {
  ArmBoard board;
  Emulator cpu{board.chip(), QUILMOR_IMAGE};
  explicit Board(bool fast_forward = true) { cpu.set_fast_forward(fast_forward); }
  CoreState state() {
    static constexpr int kIds[17] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,
                                     UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9,
                                     UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
                                     UC_ARM_REG_PC,  UC_ARM_REG_XPSR};
    CoreState s;
    for (size_t i = 0; i < 17; ++i) s.regs[i] = cpu.reg(kIds[i]);
    s.cycles = board.clock().cycles();
    s.instructions = cpu.instructions();
    s.sram = cpu.read_bytes(0x20000000u, 0x8000);
    return s;
  }
  // The address of the n-th instruction of a function (0: its entry).
  uint32_t instruction(const char* function, unsigned n) {
    uint32_t at = cpu.symbol(function) & ~1u;
    for (unsigned i = 0; i < n; ++i) {
      const auto hw = cpu.read_bytes(at, 2);
      at += thumb::length(static_cast<uint16_t>(hw[0] | (hw[1] << 8)));
    }
    return at;
  }
};

TEST(DebugHooks, BreakpointAtAFunctionEntrySeesWhatTheEngineSeesWithoutFastForward) {
  // The reference: no fast-forward, the run stopped at the entry as run_to does.
  for (const char* function : {"main", "SysTick_Handler"}) {
    Board reference(false);
    ASSERT_EQ(reference.cpu.run_to(function, ms(500)).reason, StopReason::kBreakpoint) << function;
    Board debugged(true);
    debugged.cpu.debug().add_breakpoint(debugged.cpu.symbol(function));
    debugged.cpu.debug().resume(false);
    ASSERT_EQ(debugged.cpu.run_until(ms(500)).reason, StopReason::kBreakpoint) << function;
    EXPECT_EQ(debugged.cpu.debug().last_stop().kind, DebugStop::Kind::kBreakpoint);
    EXPECT_EQ(debugged.cpu.debug().last_stop().pc, reference.cpu.symbol(function) & ~1u);
    EXPECT_TRUE(debugged.state() == reference.state()) << function;
  }
}

TEST(DebugHooks, SingleStepsReachAMidBlockBreakpointInTheSameState) {
  // From the handler's entry, four steps; a breakpoint on the fifth instruction, from reset.
  Board stepped;
  stepped.cpu.debug().add_breakpoint(stepped.cpu.symbol("SysTick_Handler"));
  stepped.cpu.debug().resume(false);
  ASSERT_EQ(stepped.cpu.run_until(ms(500)).reason, StopReason::kBreakpoint);
  stepped.cpu.debug().clear();
  for (int i = 0; i < 4; ++i) {
    stepped.cpu.debug().resume(true);
    ASSERT_EQ(stepped.cpu.run_until(ms(500)).reason, StopReason::kBreakpoint);
    EXPECT_EQ(stepped.cpu.debug().last_stop().kind, DebugStop::Kind::kStep);
  }
  Board broken;
  const uint32_t target = broken.instruction("SysTick_Handler", 4);
  EXPECT_EQ(stepped.cpu.pc(), target);
  broken.cpu.debug().add_breakpoint(target);
  broken.cpu.debug().resume(false);
  ASSERT_EQ(broken.cpu.run_until(ms(500)).reason, StopReason::kBreakpoint);
  EXPECT_EQ(broken.cpu.pc(), target);
  EXPECT_TRUE(broken.state() == stepped.state());
}

TEST(DebugHooks, ARunStoppedAndResumedEndsAsTheRunThatNeverStopped) {
  Board plain;
  ASSERT_EQ(plain.cpu.run_until(ms(300)).reason, StopReason::kTimeReached);
  const CoreState expected = plain.state();

  Board debugged;
  // Entries and middles of blocks, in thread mode and in a handler, in and out of waits.
  std::vector<uint32_t> points = {debugged.instruction("SysTick_Handler", 0), debugged.instruction("SysTick_Handler", 3),
                                  debugged.instruction("main", 2), debugged.instruction("main", 7)};
  DebugPort& port = debugged.cpu.debug();
  for (uint32_t p : points) port.add_breakpoint(p);
  int hits = 0;
  while (hits < 400) {
    port.resume(false);
    const RunResult r = debugged.cpu.run_until(ms(300));
    if (r.reason != StopReason::kBreakpoint) break;
    ++hits;
  }
  ASSERT_GE(hits, 100);  // SysTick runs every millisecond
  port.clear();
  port.resume(false);
  ASSERT_EQ(debugged.cpu.run_until(ms(300)).reason, StopReason::kTimeReached);
  EXPECT_TRUE(debugged.state() == expected);
  EXPECT_EQ(debugged.board.lcd().rows(), plain.board.lcd().rows());
}

// The GDB server runs the core in slices of virtual time. After a stop at the tick handler's
// entry each slice ends at the same point of a later tick, at the start of one of the handler's
// blocks, while a breakpoint's code hook is attached: the core must go on from that block.
TEST(DebugHooks, SlicesOfARunEndingInAHandlerAfterAStopThereEndAsOneRun) {
  Board plain;
  ASSERT_EQ(plain.cpu.run_until(ms(300)).reason, StopReason::kTimeReached);
  const CoreState expected = plain.state();

  for (const bool keep_a_breakpoint : {true, false}) {
    Board sliced;
    DebugPort& port = sliced.cpu.debug();
    const uint32_t handler = sliced.instruction("SysTick_Handler", 0);
    port.add_breakpoint(handler);
    port.resume(false);
    ASSERT_EQ(sliced.cpu.run_until(ms(300)).reason, StopReason::kBreakpoint);
    port.remove_breakpoint(handler);
    if (keep_a_breakpoint) port.add_breakpoint(sliced.instruction("updateArm", 0));  // never reached: the arm is off
    port.resume(false);
    int slices = 0;
    for (Picos at = sliced.board.clock().now() + ms(10); at < ms(300); at += ms(10), ++slices)
      ASSERT_EQ(sliced.cpu.run_until(at).reason, StopReason::kTimeReached) << "slice " << slices << ": " << (sliced.cpu.fault() ? sliced.cpu.fault()->exception : "");
    port.clear();
    port.resume(false);
    ASSERT_EQ(sliced.cpu.run_until(ms(300)).reason, StopReason::kTimeReached);
    EXPECT_GE(slices, 25);
    EXPECT_TRUE(sliced.state() == expected) << (keep_a_breakpoint ? "with" : "without") << " a breakpoint left";
  }
}

// Single steps from reset through the clock set-up (blocks with more register accesses than
// the engine's block account tracks one by one) and across tick interrupts: each step ends one
// instruction on, and the run goes on to the same state, time and display as the run that was
// never stepped.
TEST(DebugHooks, SingleStepsAcrossTicksAddUpToTheUndisturbedRun) {
  Board plain;
  ASSERT_EQ(plain.cpu.run_until(ms(300)).reason, StopReason::kTimeReached);
  const CoreState expected = plain.state();

  Board stepped;
  DebugPort& port = stepped.cpu.debug();
  const uint32_t handler = stepped.instruction("SysTick_Handler", 0);
  // The undisturbed engine at each tick: a breakpoint on the handler's entry (a block start).
  Board ticked;
  ticked.cpu.debug().add_breakpoint(handler);
  int ticks = 0, steps = 0;
  int it_blocks = 0;
  for (; ticks < 3 && steps < 400000; ++steps) {
    const uint64_t before = stepped.cpu.instructions();
    const auto hw = stepped.cpu.read_bytes(stepped.cpu.pc(), 2);
    const bool it = hw[1] == 0xBF && (hw[0] & 0xF) != 0;  // IT, with the block it opens: one unit
    const uint64_t unit = it ? 1 + (4 - std::countr_zero(static_cast<unsigned>(hw[0] & 0xF))) : 1;
    port.resume(true);
    ASSERT_EQ(stepped.cpu.run_until(ms(300)).reason, StopReason::kBreakpoint) << "step " << steps;
    ASSERT_EQ(port.last_stop().kind, DebugStop::Kind::kStep);
    const uint64_t ran = stepped.cpu.instructions() - before;
    const bool entered = stepped.cpu.pc() == handler;  // an exception taken first: no instruction ran
    ASSERT_TRUE(ran == unit || (ran == 0 && entered)) << "step " << steps << " ran " << ran << " to " << std::hex << stepped.cpu.pc();
    if (entered) {
      ++ticks;
      ticked.cpu.debug().resume(false);
      ASSERT_EQ(ticked.cpu.run_until(ms(300)).reason, StopReason::kBreakpoint);
      EXPECT_TRUE(stepped.state() == ticked.state()) << "tick " << ticks << " after " << steps << " steps: cycles "
                                                     << stepped.state().cycles << " vs " << ticked.state().cycles;
    }
    it_blocks += it;
  }
  EXPECT_EQ(ticks, 3);
  EXPECT_GT(it_blocks, 0);
  port.clear();
  port.resume(false);
  ASSERT_EQ(stepped.cpu.run_until(ms(300)).reason, StopReason::kTimeReached);
  EXPECT_TRUE(stepped.state() == expected) << "after " << steps << " steps: cycles " << stepped.state().cycles << " vs "
                                           << expected.cycles;
  EXPECT_EQ(stepped.board.lcd().rows(), plain.board.lcd().rows());
}

// The engine cannot stop inside an IT block, where GDB, stepping by breakpoints at the next
// instructions, puts them. __aeabi_ui2d: `teq r0, #0; itt eq; moveq r1, #0; bxeq lr`;
// __aeabi_dcmpge: `...; ite ls; movls r0, #1; movhi r0, #0; ldr pc, [sp], #8`. A breakpoint
// inside stops after the block (or is not seen where the engine runs the block unhooked), never
// inside it, and a run stopped there any number of times ends as the run never stopped.
TEST(DebugHooks, ABreakpointInsideAnItBlockStopsAfterItAndChangesNothing) {
  Board plain;
  ASSERT_EQ(plain.cpu.run_until(ms(300)).reason, StopReason::kTimeReached);
  const CoreState expected = plain.state();

  struct Case {
    const char* function;
    unsigned it, inside;  // instruction indexes: the IT, the one with the breakpoint
  };
  for (const Case c : {Case{"__aeabi_ui2d", 1, 3}, Case{"__aeabi_dcmpge", 2, 4}}) {
    Board debugged;
    const uint32_t it = debugged.instruction(c.function, c.it), inside = debugged.instruction(c.function, c.inside);
    ASSERT_EQ(debugged.cpu.read_bytes(it, 2)[1], 0xBF) << c.function;  // an IT
    const uint32_t block_end = debugged.instruction(c.function, c.inside + 1);
    DebugPort& port = debugged.cpu.debug();
    port.add_breakpoint(inside);
    int stops = 0;
    for (port.resume(false); stops < 50 && debugged.cpu.run_until(ms(300)).reason == StopReason::kBreakpoint; port.resume(false)) {
      ++stops;
      EXPECT_FALSE(debugged.cpu.pc() > it && debugged.cpu.pc() < block_end) << c.function << " stopped inside at " << std::hex
                                                                           << debugged.cpu.pc();
    }
    port.clear();
    port.resume(false);
    ASSERT_EQ(debugged.cpu.run_until(ms(300)).reason, StopReason::kTimeReached);
    EXPECT_TRUE(debugged.state() == expected) << c.function << " after " << stops << " stops";
  }
  // On the IT instruction itself it stops.
  Board at_it;
  const uint32_t it = at_it.instruction("__aeabi_ui2d", 1);
  at_it.cpu.debug().add_breakpoint(it);
  at_it.cpu.debug().resume(false);
  ASSERT_EQ(at_it.cpu.run_until(ms(300)).reason, StopReason::kBreakpoint);
  EXPECT_EQ(at_it.cpu.pc(), it);
}

TEST(DebugHooks, AWriteWatchpointStopsBeforeTheStoreThatChangesTheVariable) {
  Board b;
  const uint32_t variable = b.cpu.symbol("VORN_Time");
  DebugPort& port = b.cpu.debug();
  port.add_watchpoint(variable, 4);
  // The start-up code clears it first; then the tick handler counts it up, once a millisecond.
  std::vector<std::string> writers;
  std::vector<uint64_t> tick_cycles;
  for (int stops = 0; stops < 6; ++stops) {
    port.resume(false);
    ASSERT_EQ(b.cpu.run_until(ms(500)).reason, StopReason::kBreakpoint);
    const DebugStop stop = port.last_stop();
    ASSERT_EQ(stop.kind, DebugStop::Kind::kWatchpoint);
    EXPECT_EQ(stop.data_address, variable);
    EXPECT_EQ(stop.pc, b.cpu.pc());
    writers.push_back(b.cpu.image().name_at(stop.pc).value_or("?"));
    const uint32_t before = b.cpu.read_u32(variable);
    // Stepping over the store writes it; the watchpoint does not stop that store again.
    port.resume(true);
    ASSERT_EQ(b.cpu.run_until(ms(500)).reason, StopReason::kBreakpoint);
    EXPECT_EQ(port.last_stop().kind, DebugStop::Kind::kStep);
    if (writers.back() == "SysTick_Handler") {
      EXPECT_EQ(b.cpu.read_u32(variable), before + 1);
      tick_cycles.push_back(b.board.clock().cycles());
    }
  }
  EXPECT_NE(writers.front(), "SysTick_Handler");
  ASSERT_GE(tick_cycles.size(), 3u);
  EXPECT_EQ(tick_cycles[2] - tick_cycles[1], 168000u);  // a millisecond at 168 MHz
}

}  // namespace
}  // namespace sim
