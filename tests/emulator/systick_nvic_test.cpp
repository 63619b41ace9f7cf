// The SysTick and NVIC models on the chip's bus, driven by register accesses and the clock.
#include <gtest/gtest.h>

#include "board/stm32f407.h"

namespace sim {
namespace {

constexpr uint32_t kCtrl = 0xE000E010u, kLoad = 0xE000E014u, kVal = 0xE000E018u, kCalib = 0xE000E01Cu;
constexpr uint32_t kIser = 0xE000E100u, kIcer = 0xE000E180u, kIspr = 0xE000E200u, kIcpr = 0xE000E280u,
                   kIp = 0xE000E400u;
constexpr uint32_t kIcsr = 0xE000ED04u, kShpr3 = 0xE000ED20u;
constexpr uint32_t kEnable = 1, kTickInt = 2, kCoreClock = 4, kCountFlag = 1u << 16;

struct Chip {
  Stm32f407 chip;
  Bus& bus = chip.bus();
  Clock& clock = chip.clock();
  Nvic& nvic = chip.nvic();
  uint32_t read(uint32_t a) { return bus.read(a, 4); }
  void write(uint32_t a, uint32_t v) { bus.write(a, 4, v); }
  // LOAD, then VAL cleared, then CTRL: the usual start.
  void start(uint32_t load, uint32_t ctrl) {
    write(kLoad, load);
    write(kVal, 0);
    write(kCtrl, ctrl);
  }
};

TEST(SysTick, WrapsEveryReloadPlusOneClocksAndRaisesItsException) {
  Chip c;
  c.start(99, kEnable | kTickInt | kCoreClock);
  const uint64_t t0 = c.clock.cycles();
  c.clock.advance_cycles(1);
  EXPECT_EQ(c.read(kVal), 99u);  // the first clock after VAL was cleared reloads
  c.clock.advance_cycles(9);
  EXPECT_EQ(c.read(kVal), 90u);
  EXPECT_FALSE(c.nvic.pending(Nvic::kSysTick));
  c.clock.advance_cycles(t0 + 100 - c.clock.cycles());
  EXPECT_EQ(c.chip.systick().wraps(), 1u);
  EXPECT_TRUE(c.nvic.pending(Nvic::kSysTick));
  EXPECT_TRUE(c.chip.scb().pending(Scb::kSysTick));  // ICSR shows it too
  EXPECT_NE(c.read(kIcsr) & (1u << 26), 0u);
  // COUNTFLAG: set by the wrap, cleared by reading CTRL.
  EXPECT_NE(c.read(kCtrl) & kCountFlag, 0u);
  EXPECT_EQ(c.read(kCtrl) & kCountFlag, 0u);
  c.clock.advance_cycles(1000);
  EXPECT_EQ(c.chip.systick().wraps(), 11u);
  EXPECT_TRUE(c.chip.diagnostics().empty()) << c.chip.diagnostics().describe();
}

TEST(SysTick, ClockSourceTickIntLoadAndValWrites) {
  struct Case {
    const char* what;
    uint32_t load, ctrl;
    uint64_t cycles;
    uint64_t wraps;
    bool pending;
  };
  const Case cases[] = {
      {"core clock", 99, kEnable | kTickInt | kCoreClock, 1000, 10, true},
      {"HCLK/8 reference", 99, kEnable | kTickInt, 1000, 1, true},
      {"no TICKINT: the flag only", 99, kEnable | kCoreClock, 1000, 10, false},
      {"disabled", 99, kTickInt | kCoreClock, 1000, 0, false},
      {"LOAD 0 never wraps", 0, kEnable | kTickInt | kCoreClock, 1000, 0, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Chip c;
    c.start(k.load, k.ctrl);
    c.clock.advance_cycles(k.cycles);
    EXPECT_EQ(c.chip.systick().wraps(), k.wraps);
    EXPECT_EQ(c.nvic.pending(Nvic::kSysTick), k.pending);
    EXPECT_EQ((c.read(kCtrl) & kCountFlag) != 0, k.wraps > 0);
  }
  {
    SCOPED_TRACE("a VAL write clears the counter and COUNTFLAG");
    Chip c;
    c.start(99, kEnable | kCoreClock);
    c.clock.advance_cycles(150);  // one wrap, counter part-way
    c.write(kVal, 12345);
    EXPECT_EQ(c.read(kCtrl) & kCountFlag, 0u);
    EXPECT_EQ(c.read(kVal), 0u);
    c.clock.advance_cycles(100);  // reload, then 99 clocks down to 0: the next wrap
    EXPECT_EQ(c.chip.systick().wraps(), 2u);
  }
  {
    SCOPED_TRACE("disabling holds the counter");
    Chip c;
    c.start(99, kEnable | kCoreClock);
    c.clock.advance_cycles(31);
    c.write(kCtrl, kCoreClock);
    const uint32_t held = c.read(kVal);
    c.clock.advance_cycles(500);
    EXPECT_EQ(c.read(kVal), held);
    EXPECT_EQ(c.chip.systick().wraps(), 0u);
  }
  Chip c;
  EXPECT_EQ(c.read(kCalib) & 0xFFFFFFu, 21000u);  // 1 ms of HCLK/8 at 168 MHz
}

TEST(SysTick, KeepsCountingCoreCyclesWhenTheCoreClockChanges) {
  Chip c;
  c.clock.set_core_hz(16'000'000);
  c.start(999, kEnable | kTickInt | kCoreClock);
  c.clock.advance_cycles(500);
  c.clock.set_core_hz(168'000'000);  // the PLL takes over half-way through a period
  c.clock.advance_cycles(499);
  EXPECT_EQ(c.chip.systick().wraps(), 0u);
  c.clock.advance_cycles(1);
  EXPECT_EQ(c.chip.systick().wraps(), 1u);
  const Picos wrap = c.clock.now();
  c.clock.advance_cycles(1000);
  EXPECT_EQ(c.chip.systick().wraps(), 2u);
  EXPECT_NEAR(to_us(c.clock.now() - wrap), 1000.0 / 168.0, 0.01);
}

TEST(Nvic, EnablePendingAndPriorityRegisters) {
  Chip c;
  c.write(kIser, 1u << 5 | 1u << 31);
  c.write(kIser + 4, 1u << 1);   // IRQ 33
  c.write(kIser + 8, 0xFFFFFFFFu);  // IRQs 64..95: the chip has 82
  EXPECT_EQ(c.read(kIser), 1u << 5 | 1u << 31);
  EXPECT_EQ(c.read(kIser + 8), 0x3FFFFu);
  c.write(kIcer, 1u << 31);
  EXPECT_EQ(c.read(kIser), 1u << 5);
  EXPECT_EQ(c.read(kIcer), 1u << 5);
  c.write(kIspr, 1u << 5 | 1u << 6);
  EXPECT_EQ(c.read(kIcpr), 1u << 5 | 1u << 6);
  c.write(kIcpr, 1u << 6);
  EXPECT_EQ(c.read(kIspr), 1u << 5);
  c.bus.write(kIp + 5, 1, 0x5A);  // only the top four bits are implemented
  EXPECT_EQ(c.read(kIp + 4), 0x5000u);
  EXPECT_TRUE(c.nvic.pending(16 + 5));
  EXPECT_TRUE(c.nvic.enabled(16 + 5));
  EXPECT_FALSE(c.nvic.enabled(16 + 6));
  EXPECT_TRUE(c.chip.diagnostics().empty()) << c.chip.diagnostics().describe();
}

TEST(Nvic, TakesTheHighestPriorityThenTheLowestNumber) {
  Chip c;
  c.write(kShpr3, 0xF0u << 24 | 0x80u << 16);  // SysTick 0xF0, PendSV 0x80
  c.write(kIser, 1u << 2 | 1u << 3);
  c.bus.write(kIp + 2, 1, 0x80);
  c.bus.write(kIp + 3, 1, 0x40);
  c.nvic.set_pending(Nvic::kSysTick);
  uint8_t priority = 0;
  EXPECT_EQ(c.nvic.highest_pending(&priority), Nvic::kSysTick);
  EXPECT_EQ(priority, 0xF0);
  c.write(kIcsr, 1u << 28);  // PENDSVSET
  EXPECT_EQ(c.nvic.highest_pending(&priority), Nvic::kPendSv);
  c.write(kIspr, 1u << 2);  // IRQ 2 at 0x80 ties with PendSV: the lower exception number wins
  EXPECT_EQ(c.nvic.highest_pending(&priority), Nvic::kPendSv);
  c.write(kIspr, 1u << 3);  // IRQ 3 at 0x40
  EXPECT_EQ(c.nvic.highest_pending(&priority), 16 + 3);
  EXPECT_EQ((c.read(kIcsr) >> 12) & 0x1FFu, 19u);  // VECTPENDING
  c.nvic.activate(16 + 3);
  EXPECT_FALSE(c.nvic.pending(16 + 3));
  EXPECT_EQ(c.read(kIcsr) & 0x1FFu, 19u);  // VECTACTIVE
  c.write(kIcsr, 1u << 27);                 // PENDSVCLR
  EXPECT_FALSE(c.nvic.pending(Nvic::kPendSv));
  EXPECT_EQ(c.nvic.highest_pending(&priority), 16 + 2);
}

// Interrupts at the ends of the table and either side of bit 64 of the exception numbers: each
// alone is found with its priority; together the highest priority wins, then the lowest number.
TEST(Nvic, FindsPendingInterruptsAcrossTheWholeTable) {
  struct Case {
    int irq;
    uint8_t priority;
  };
  constexpr Case kCases[] = {{0, 0x30}, {47, 0x20}, {48, 0x20}, {49, 0x10}, {Nvic::kDeviceIrqs - 1, 0x10}};
  Chip c;
  for (const Case& k : kCases) {
    c.write(kIser + 4 * static_cast<uint32_t>(k.irq / 32), 1u << (k.irq % 32));
    c.bus.write(kIp + static_cast<uint32_t>(k.irq), 1, k.priority);
  }
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.irq);
    c.nvic.set_pending(16 + k.irq);
    uint8_t priority = 0;
    EXPECT_EQ(c.nvic.highest_pending(&priority), 16 + k.irq);
    EXPECT_EQ(priority, k.priority);
    c.nvic.clear_pending(16 + k.irq);
  }
  for (const Case& k : kCases) c.nvic.set_pending(16 + k.irq);
  // 49 and 81 tie at 0x10: 49; then 47 and 48 at 0x20: 47, then 48 beyond bit 64; then 0.
  for (int expected : {49, Nvic::kDeviceIrqs - 1, 47, 48, 0}) {
    EXPECT_EQ(c.nvic.highest_pending(nullptr), 16 + expected);
    c.nvic.clear_pending(16 + expected);
  }
  EXPECT_EQ(c.nvic.highest_pending(nullptr), 0);
  EXPECT_TRUE(c.chip.diagnostics().empty()) << c.chip.diagnostics().describe();
}

}  // namespace
}  // namespace sim
