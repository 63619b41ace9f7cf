// The tick's set-up and the handler-mode wait of Delayms, on the SysTick model. A register
// access costs the attachment's fixed cycles, so a polling loop lets the model's counter run.
#include <gtest/gtest.h>

#include <cstdint>

#include "board/host_attachment.h"
#include "board/stm32f407.h"
#include "tests/support/attached_board.h"
#include "vorn_stm32f4_delay.h"

extern "C" uint8_t VORN_DELAY_Initialized;

namespace {

constexpr uint32_t kSysTickExceptionNumber = 15;
constexpr uint32_t kCtrlRunning = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;

class SysTickSetUp : public ::testing::Test, protected test_support::AttachedBoard {};

TEST_F(SysTickSetUp, InitGivesAOneMillisecondTickAtTheLowestPriorityAndCalibratesDelay) {
  struct Case {
    uint32_t core_hz;
    uint32_t load;
    uint32_t passes_per_us;
  };
  const Case cases[] = {
      // Passes of the 7-cycle Delay loop per microsecond, rounded down.
      {168000000u, 167999u, 24u},
      {180000000u, 179999u, 25u},
      {100000000u, 99999u, 14u},
      {16000000u, 15999u, 2u},
  };
  const uint32_t saved = SystemCoreClock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.core_hz);
    SystemCoreClock = c.core_hz;
    VORN_DELAY_Init();
    EXPECT_EQ(SysTick->LOAD, c.load);
    EXPECT_EQ(SysTick->CTRL & ~SysTick_CTRL_COUNTFLAG_Msk, kCtrlRunning);
    EXPECT_EQ(board.scb().system_handler_priority(sim::Scb::kSysTick), 0xF0u) << "the lowest priority";
    EXPECT_EQ(mult, c.passes_per_us);
    EXPECT_EQ(VORN_DELAY_Initialized, 1u);
  }
  SystemCoreClock = saved;
  EXPECT_EQ(VORN_Time, 0u) << "initialisation does not tick by itself";
  EXPECT_TRUE(board.diagnostics().empty()) << board.diagnostics().describe();
}

TEST_F(SysTickSetUp, InitRestartsTheCurrentMillisecond) {
  VORN_DELAY_Init();
  board.clock().advance_cycles(100000);
  const uint32_t value_before = SysTick->VAL;
  EXPECT_LT(value_before, 100000u);
  VORN_DELAY_Init();
  EXPECT_GT(SysTick->VAL, 160000u) << "VAL cleared, the counter reloads from 167999";
}

TEST_F(SysTickSetUp, EnableDoesNothingBeforeInitDisableAlwaysClearsOnlyTickint) {
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk;
  VORN_DELAY_EnableDelayTimer();
  EXPECT_EQ(SysTick->CTRL, SysTick_CTRL_CLKSOURCE_Msk) << "enable before init";

  SysTick->CTRL = kCtrlRunning;
  VORN_DELAY_DisableDelayTimer();
  EXPECT_EQ(SysTick->CTRL & ~SysTick_CTRL_COUNTFLAG_Msk, kCtrlRunning & ~SysTick_CTRL_TICKINT_Msk)
      << "disable before init";

  VORN_DELAY_Init();
  VORN_DELAY_DisableDelayTimer();
  EXPECT_EQ(SysTick->CTRL & ~SysTick_CTRL_COUNTFLAG_Msk, SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_ENABLE_Msk);
  VORN_DELAY_EnableDelayTimer();
  EXPECT_EQ(SysTick->CTRL & ~SysTick_CTRL_COUNTFLAG_Msk, kCtrlRunning);
}

TEST_F(SysTickSetUp, DelayOfZeroReturnsAtOnceInBothModes) {
  VORN_DELAY_Init();
  for (uint32_t ipsr : {0u, kSysTickExceptionNumber}) {
    SCOPED_TRACE(ipsr);
    attachment.set_ipsr(ipsr);
    const uint64_t accesses = board.bus().access_count();
    Delayms(0);
    Delay(0);
    EXPECT_EQ(board.bus().access_count(), accesses) << "no register polled";
  }
}

// Inside a handler VORN_Time stands still: the wait counts the counter's wraps.
TEST_F(SysTickSetUp, DelaymsInAHandlerCountsCounterWraps) {
  VORN_DELAY_Init();
  constexpr uint64_t kCyclesPerMs = 168000;
  for (uint32_t millis : {1u, 3u, 10u}) {
    SCOPED_TRACE(millis);
    // Start at a different phase of the millisecond each time.
    board.clock().advance_cycles(12345 * millis);
    attachment.set_ipsr(kSysTickExceptionNumber);
    const uint32_t time_before = VORN_Time;
    const uint64_t start = board.clock().cycles();
    Delayms(millis);
    const uint64_t waited = board.clock().cycles() - start;
    attachment.set_ipsr(0);
    EXPECT_EQ(VORN_Time, time_before);
    EXPECT_GT(waited, (millis - 1) * kCyclesPerMs);
    EXPECT_LE(waited, millis * kCyclesPerMs + 64);
  }
  EXPECT_TRUE(board.diagnostics().empty()) << board.diagnostics().describe();
}

// A wrap that fell before the call leaves COUNTFLAG set until something reads it; it must not
// count as one of the wait's milliseconds.
TEST_F(SysTickSetUp, DelaymsInAHandlerIgnoresAWrapFromBeforeTheCall) {
  VORN_DELAY_Init();
  board.clock().advance_cycles(168000 * 3 + 5000);  // three wraps, the flag left unread
  attachment.set_ipsr(kSysTickExceptionNumber);
  const uint64_t start = board.clock().cycles();
  Delayms(2);
  const uint64_t waited = board.clock().cycles() - start;
  EXPECT_GT(waited, 168000u);
  EXPECT_LE(waited, 2u * 168000u);
}

}  // namespace
