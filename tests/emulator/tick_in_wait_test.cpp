// The firmware's tick taken inside its waits by the interpreter (entry, handler and return
// without the engine) must leave the core exactly as the engine does: registers, every byte of
// RAM, the clock, the instruction count and the NVIC's state, at any point after any number of
// ticks.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "board/arm_board.h"
#include "cpu/emulator.h"
#include "tests/support/ram_difference.h"

namespace sim {
namespace {

constexpr int kSysTick = 15;

// What the core leaves behind that the firmware could see.
struct Snapshot {
  Picos time = 0;
  uint64_t cycles = 0, instructions = 0;
  std::vector<uint32_t> registers;
  std::vector<uint8_t> sram, ccm;
  bool tick_pending = false, tick_active = false;
  uint32_t icsr = 0;
};

constexpr std::array<std::pair<int, const char*>, 23> kRegisters = {{
    {UC_ARM_REG_R0, "r0"},           {UC_ARM_REG_R1, "r1"},           {UC_ARM_REG_R2, "r2"},
    {UC_ARM_REG_R3, "r3"},           {UC_ARM_REG_R4, "r4"},           {UC_ARM_REG_R5, "r5"},
    {UC_ARM_REG_R6, "r6"},           {UC_ARM_REG_R7, "r7"},           {UC_ARM_REG_R8, "r8"},
    {UC_ARM_REG_R9, "r9"},           {UC_ARM_REG_R10, "r10"},         {UC_ARM_REG_R11, "r11"},
    {UC_ARM_REG_R12, "r12"},         {UC_ARM_REG_SP, "sp"},           {UC_ARM_REG_LR, "lr"},
    {UC_ARM_REG_PC, "pc"},           {UC_ARM_REG_XPSR, "xpsr"},       {UC_ARM_REG_IPSR, "ipsr"},
    {UC_ARM_REG_PRIMASK, "primask"}, {UC_ARM_REG_BASEPRI, "basepri"}, {UC_ARM_REG_CONTROL, "control"},
    {UC_ARM_REG_MSP, "msp"},         {UC_ARM_REG_FPSCR, "fpscr"},
}};

Snapshot snapshot(ArmBoard& board, Emulator& cpu) {
  Snapshot s;
  s.time = board.clock().now();
  s.cycles = board.clock().cycles();
  s.instructions = cpu.instructions();
  for (const auto& [id, name] : kRegisters) s.registers.push_back(cpu.reg(id));
  const MemoryMap& map = Stm32f407::memory_map();
  s.sram = cpu.read_bytes(map.sram.base, map.sram.size);
  s.ccm = cpu.read_bytes(map.ccm.base, map.ccm.size);
  Nvic& nvic = board.chip().nvic();
  s.tick_pending = nvic.pending(kSysTick);
  s.tick_active = nvic.active(kSysTick);
  s.icsr = nvic.icsr_status();
  return s;
}

// Empty when the two agree; else what differs first.
std::string difference(const Snapshot& fast, const Snapshot& slow) {
  std::ostringstream out;
  out << std::hex;
  if (fast.time != slow.time) out << "time " << fast.time << " vs " << slow.time << "; ";
  if (fast.cycles != slow.cycles) out << "cycles " << fast.cycles << " vs " << slow.cycles << "; ";
  if (fast.instructions != slow.instructions)
    out << "instructions " << fast.instructions << " vs " << slow.instructions << "; ";
  for (size_t i = 0; i < kRegisters.size(); ++i)
    if (fast.registers[i] != slow.registers[i])
      out << kRegisters[i].second << " " << fast.registers[i] << " vs " << slow.registers[i] << "; ";
  test_support::first_ram_differences(out, fast.sram, slow.sram, fast.ccm, slow.ccm);
  if (fast.tick_pending != slow.tick_pending || fast.tick_active != slow.tick_active ||
      fast.icsr != slow.icsr)
    out << "NVIC: tick pending " << fast.tick_pending << " vs " << slow.tick_pending << ", active "
        << fast.tick_active << " vs " << slow.tick_active << ", ICSR " << fast.icsr << " vs " << slow.icsr
        << "; ";
  return out.str();
}

struct BoardRun {
  ArmBoard board;
  Emulator cpu{board.chip(), QUILMOR_IMAGE};
  std::vector<Snapshot> stops;
  uint32_t ticks_before = 0;        // VORN_Time once prepared
  uint64_t interpreted_before = 0;  // exceptions the interpreter had taken by then
  uint32_t ticks() { return cpu.read_u32(cpu.symbol("VORN_Time")) - ticks_before; }
  uint64_t interpreted() const { return cpu.interpreted_exceptions() - interpreted_before; }
};

// Where the stops fall: every `step` (odd, so that they fall at every phase of the tick and of
// the waits); every other one at the tick handler's first instruction; or in and around the
// handler, each cycle from a little before the tick is taken to after its return, one tick
// after another.
enum class Stops { kEveryStep, kAtHandler, kAroundHandler };

// The image run to `first`, `prepare` called there, then stopped `count` times, a snapshot each
// time.
void run(BoardRun& r, bool fast_forward, Picos first, const std::function<void(Emulator&)>& prepare,
         Picos step, int count, Stops stops) {
  r.cpu.set_fast_forward(fast_forward);
  ASSERT_EQ(r.cpu.run_until(first).reason, StopReason::kTimeReached);
  if (prepare) prepare(r.cpu);
  r.ticks_before = r.cpu.read_u32(r.cpu.symbol("VORN_Time"));
  r.interpreted_before = r.cpu.interpreted_exceptions();
  Picos handler_entry = 0;
  for (int i = 0; i < count; ++i) {
    const bool to_handler =
        (stops == Stops::kAtHandler && i % 2 == 0) || (stops == Stops::kAroundHandler && i == 0);
    RunResult result{};
    if (to_handler) {
      result = r.cpu.run_to("SysTick_Handler", ms(2));
      handler_entry = r.board.clock().now();
    } else if (stops == Stops::kAroundHandler) {
      // The handler takes about 80 cycles with its entry and return.
      constexpr int64_t kCyclePicos = 5952;  // at 168 MHz, near enough
      const int64_t cycles = i % 200 - 40;
      const Picos tick = handler_entry + ms(1) * static_cast<uint64_t>(i);
      result = r.cpu.run_until(static_cast<Picos>(static_cast<int64_t>(tick) + cycles * kCyclePicos));
    } else {
      result = r.cpu.run_for(step);
    }
    ASSERT_EQ(result.reason, to_handler ? StopReason::kBreakpoint : StopReason::kTimeReached)
        << (r.cpu.fault() ? r.cpu.fault()->describe() : "");
    r.stops.push_back(snapshot(r.board, r.cpu));
  }
}

// Timers of the firmware's tick, made through its own API: a callback that only writes RAM
// (a timer record reset), and one that touches SysTick's CTRL (a peripheral), which the
// interpreter must leave to the engine on the ticks it runs in.
void add_timers(Emulator& cpu) {
  const uint32_t dummy = cpu.scratch_alloc(24);  // a timer record for the first callback to reset
  cpu.write_u32(dummy, 9);                       // its reload
  const auto reset =
      cpu.call("VORN_DELAY_TimerCreate", {Arg::u32(3), Arg::u32(1), Arg::u32(1),
                                          Arg::ptr(cpu.symbol("VORN_DELAY_TimerReset")), Arg::ptr(dummy)});
  ASSERT_TRUE(reset.ok && reset.r0 != 0) << reset.error;
  const auto touch =
      cpu.call("VORN_DELAY_TimerCreate", {Arg::u32(7), Arg::u32(1), Arg::u32(1),
                                          Arg::ptr(cpu.symbol("VORN_DELAY_EnableDelayTimer")), Arg::ptr(0)});
  ASSERT_TRUE(touch.ok && touch.r0 != 0) << touch.error;
}

TEST(TickInWait, TicksTakenByTheInterpreterLeaveTheCoreAsTheEngineDoes) {
  struct Case {
    const char* what;
    std::function<void(Emulator&)> prepare;
    bool all_ticks_there;  // every tick's handler touches only RAM
    Stops stops = Stops::kEveryStep;
  };
  const std::vector<Case> cases = {
      {"the main loop's wait, nobody at the Nunchuk", nullptr, true},
      {"with timers in the tick, one touching a peripheral", add_timers, false},
      {"stopped at the tick handler's entry, every other stop", nullptr, true, Stops::kAtHandler},
      {"stopped in and around the tick's handler", nullptr, true, Stops::kAroundHandler},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoardRun fast, slow;
    const Picos first = ms(400), step = us(6'173);
    const int count = c.stops == Stops::kAroundHandler ? 200 : 60;
    run(fast, true, first, c.prepare, step, count, c.stops);
    run(slow, false, first, c.prepare, step, count, c.stops);
    ASSERT_EQ(fast.stops.size(), slow.stops.size());
    for (size_t i = 0; i < fast.stops.size(); ++i) {
      const std::string d = difference(fast.stops[i], slow.stops[i]);
      ASSERT_TRUE(d.empty()) << "stop " << i << " at " << slow.stops[i].time << " ps: " << d;
    }
    if (c.stops == Stops::kAroundHandler) {
      const size_t ipsr = 17;
      static_assert(kRegisters[ipsr].first == UC_ARM_REG_IPSR);
      const auto in_handler = std::count_if(slow.stops.begin(), slow.stops.end(),
                                            [&](const Snapshot& s) { return s.registers[ipsr] == kSysTick; });
      EXPECT_GE(in_handler, 10) << "stops that fell inside the handler";
      EXPECT_LE(in_handler, 150) << "stops that fell inside the handler";
    }
    // The mechanism was at work, and left to the engine the ticks it had to: those whose
    // handler calls the callback that touches a peripheral, every seventh.
    const uint32_t ticks = slow.ticks();
    EXPECT_EQ(slow.cpu.interpreted_exceptions(), 0u);
    EXPECT_GT(fast.interpreted(), ticks / 2) << "of " << ticks << " ticks";
    if (!c.all_ticks_there) {
      EXPECT_LE(fast.interpreted(), ticks - ticks / 7 + 1) << "of " << ticks << " ticks";
    }
  }
}

}  // namespace
}  // namespace sim
