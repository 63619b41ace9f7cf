// The time base of the firmware image on the virtual board: the image boots to `main`, and the
// tests call its functions the way its modules do, measuring virtual time around each call.
#include <gtest/gtest.h>

#include <cstdint>

#include "board/arm_board.h"
#include "board/stm32f407.h"
#include "cpu/emulator.h"

namespace {

constexpr uint32_t kSysTickCtrl = 0xE000E010u, kSysTickLoad = 0xE000E014u, kSysTickVal = 0xE000E018u;
constexpr uint32_t kShpr3 = 0xE000ED20u;  // SysTick's priority byte is bits 31:24
constexpr uint32_t kTickInt = 1u << 1;

class ImageTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const sim::RunResult boot = cpu.run_to("main", sim::ms(200));
    ASSERT_EQ(boot.reason, sim::StopReason::kBreakpoint) << describe_fault();
  }

  std::string describe_fault() const { return cpu.fault() ? cpu.fault()->describe() : std::string("no fault"); }

  // Calls `function` of the image; returns how long it took in virtual time.
  sim::Picos timed_call(const char* function, std::vector<sim::Arg> args = {}, sim::Picos limit = sim::ms(3000)) {
    const sim::Picos start = chip.clock().now();
    const sim::CallResult r = cpu.call(function, args, limit);
    EXPECT_TRUE(r.ok) << function << ": " << r.error;
    return chip.clock().now() - start;
  }
  void start_tick() { timed_call("VORN_DELAY_Init"); }
  uint32_t read(const char* symbol) { return cpu.read_u32(cpu.symbol(symbol)); }

  sim::Stm32f407 chip;
  sim::Emulator cpu{chip, QUILMOR_IMAGE};
};

TEST_F(ImageTime, TickIsOneMillisecondAtTheLowestPriority) {
  start_tick();
  EXPECT_EQ(cpu.read_u32(kSysTickLoad), 167999u);
  EXPECT_EQ(cpu.read_u32(kShpr3) >> 24, 0xF0u);
  EXPECT_EQ(cpu.read_u32(kSysTickCtrl) & 7u, 7u) << "core clock, interrupt, counter on";
}

TEST_F(ImageTime, TimeAdvancesAThousandAnEmulatedSecond) {
  start_tick();
  const uint32_t before = read("VORN_Time");
  const uint64_t wraps_before = chip.systick().wraps();
  const sim::Picos waited = timed_call("Delayms", {sim::Arg::u32(1000)});
  const uint32_t ticks = read("VORN_Time") - before;
  const double per_second = ticks / (static_cast<double>(waited) / sim::kPicosPerSecond);
  EXPECT_NEAR(per_second, 1000.0, 1.0);
  EXPECT_EQ(chip.systick().wraps() - wraps_before, ticks) << "every wrap was one tick";
}

TEST_F(ImageTime, DelaymsInThreadModeLastsBetweenOneLessAndTheAskedMilliseconds) {
  start_tick();
  for (uint32_t phase_us : {0u, 137u, 901u}) {
    SCOPED_TRACE(phase_us);
    timed_call("Delay", {sim::Arg::u32(phase_us)});  // start somewhere inside a millisecond
    const double waited_ms = sim::to_ms(timed_call("Delayms", {sim::Arg::u32(50)}));
    EXPECT_GE(waited_ms, 49.0);
    EXPECT_LE(waited_ms, 50.01);
  }
}

TEST_F(ImageTime, DelaymsWaitsRightAcrossTheWrapOfTime) {
  start_tick();
  cpu.write_u32(cpu.symbol("VORN_Time"), 0xFFFFFFFDu);
  const double waited_ms = sim::to_ms(timed_call("Delayms", {sim::Arg::u32(5)}));
  EXPECT_GE(waited_ms, 4.0);
  EXPECT_LE(waited_ms, 5.01);
  EXPECT_EQ(read("VORN_Time"), 2u);
}

// Inside a handler VORN_Time stands still, so there the wait counts the counter's wraps. The
// image's one handler that runs application code is the tick, through a timer callback: a
// one-shot timer whose callback is Delayms itself, handed 50 as its user parameter (the
// callback's argument arrives in r0 either way), makes the tick wait 50 ms.
TEST_F(ImageTime, DelaymsInsideTheTickHandlerCountsCounterWraps) {
  start_tick();
  const sim::CallResult timer = cpu.call("VORN_DELAY_TimerCreate",
                                         {sim::Arg::u32(1), sim::Arg::u32(0), sim::Arg::u32(1),
                                          sim::Arg::ptr(cpu.symbol("Delayms")), sim::Arg::u32(50)});
  ASSERT_TRUE(timer.ok && timer.r0 != 0) << timer.error;

  const uint32_t time_before = read("VORN_Time");
  const uint64_t wraps_before = chip.systick().wraps();
  // The first tick runs the 50 ms callback; the thread-mode wait needs one tick more.
  const double waited_ms = sim::to_ms(timed_call("Delayms", {sim::Arg::u32(2)}));
  const uint32_t ticks = read("VORN_Time") - time_before;
  const uint64_t wraps = chip.systick().wraps() - wraps_before;
  EXPECT_EQ(ticks, 2u);
  // One wrap raised the tick, 50 passed inside it and left one tick pending, taken on return.
  EXPECT_EQ(wraps, 51u);
  EXPECT_GT(waited_ms, 50.0);
  EXPECT_LE(waited_ms, 51.01);
  EXPECT_EQ(cpu.read_u32(timer.r0 + 12) & 0xFFu, 0u) << "the one-shot timer stopped";
}

TEST_F(ImageTime, DelayOf2000MicrosecondsLastsTwoMilliseconds) {
  start_tick();
  const double waited_ms = sim::to_ms(timed_call("Delay", {sim::Arg::u32(2000)}));
  EXPECT_NEAR(waited_ms, 2.0, 0.1);
}

TEST_F(ImageTime, DelaysBeforeTheTickStartsReturnAtOnceAndEnableChangesNothing) {
  const sim::Picos nothing = timed_call("Delay", {sim::Arg::u32(0)});
  EXPECT_LE(timed_call("Delay", {sim::Arg::u32(2000)}), nothing + sim::ns(200));
  EXPECT_LE(timed_call("Delayms", {sim::Arg::u32(0)}), nothing + sim::ns(200));
  const uint32_t ctrl = cpu.read_u32(kSysTickCtrl);
  timed_call("VORN_DELAY_EnableDelayTimer");
  EXPECT_EQ(cpu.read_u32(kSysTickCtrl), ctrl);
}

// At these two clocks a microsecond's worth of passes is taken off: Delay(1) makes none.
TEST_F(ImageTime, OneMicrosecondMakesNoPassesAt180And100MHz) {
  for (uint32_t hz : {180000000u, 100000000u}) {
    SCOPED_TRACE(hz);
    cpu.write_u32(cpu.symbol("SystemCoreClock"), hz);
    start_tick();
    const sim::Picos zero = timed_call("Delay", {sim::Arg::u32(0)});
    const sim::Picos one = timed_call("Delay", {sim::Arg::u32(1)});
    const sim::Picos two = timed_call("Delay", {sim::Arg::u32(2)});
    EXPECT_LE(one, zero + sim::ns(50)) << "no loop passes";
    EXPECT_GT(two, one + sim::ns(500)) << "one microsecond's passes";
  }
}

TEST_F(ImageTime, DisabledTickFreezesTimeWhileTheCounterRuns) {
  start_tick();
  timed_call("VORN_DELAY_DisableDelayTimer");
  EXPECT_EQ(cpu.read_u32(kSysTickCtrl) & kTickInt, 0u);
  const uint32_t frozen = read("VORN_Time");
  const uint64_t wraps_before = chip.systick().wraps();
  const uint32_t val_before = cpu.read_u32(kSysTickVal);
  timed_call("Delay", {sim::Arg::u32(5300)});
  EXPECT_EQ(read("VORN_Time"), frozen);
  EXPECT_NE(cpu.read_u32(kSysTickVal), val_before);
  EXPECT_GE(chip.systick().wraps() - wraps_before, 5u) << "the counter kept wrapping";

  timed_call("VORN_DELAY_EnableDelayTimer");
  timed_call("Delay", {sim::Arg::u32(5300)});
  EXPECT_NEAR(static_cast<double>(read("VORN_Time") - frozen), 5.0, 1.0);
}

// The whole system as built: main starts the tick itself and runs the arm's loop, whose waits
// and the LCD's share the core with the tick.
TEST(RunningSystem, TimeAdvancesAThousandAnEmulatedSecondFromStartUp) {
  sim::ArmBoard board;
  sim::Emulator cpu(board.chip(), QUILMOR_IMAGE);
  const uint32_t time = cpu.symbol("VORN_Time");
  ASSERT_TRUE(cpu.run_until(sim::ms(1000)).ok()) << (cpu.fault() ? cpu.fault()->describe() : "");
  const uint32_t at_1s = cpu.read_u32(time);
  EXPECT_GE(at_1s, 990u) << "the tick starts within the first 10 ms";
  EXPECT_LE(at_1s, 1000u);
  ASSERT_TRUE(cpu.run_until(sim::ms(4000)).ok()) << (cpu.fault() ? cpu.fault()->describe() : "");
  EXPECT_NEAR(static_cast<double>(cpu.read_u32(time) - at_1s), 3000.0, 1.0);
}

}  // namespace
