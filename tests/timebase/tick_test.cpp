// The tick itself, called directly: its counters and the order of what it runs.
#include <gtest/gtest.h>

#include "tick_log.h"
#include "vorn_stm32f4_delay.h"
#include "tests/support/attached_board.h"

namespace {

using timebase_test::TickLog;

void log_callback(void* user) { TickLog::note("timer", user); }

class Tick : public ::testing::Test, protected test_support::AttachedBoard {};

TEST_F(Tick, AdvancesTimeCountsTime2DownToZeroAndRunsTheHookBeforeTheTimers) {
  TickLog log;
  ASSERT_NE(VORN_DELAY_TimerCreate(1, 1, 1, log_callback, nullptr), nullptr);
  VORN_Time2 = 2;

  const uint32_t time2_after[] = {1, 0, 0, 0};
  for (uint32_t k = 1; k <= 4; ++k) {
    SysTick_Handler();
    EXPECT_EQ(VORN_Time, k);
    EXPECT_EQ(VORN_Time2, time2_after[k - 1]) << "after tick " << k;
  }
  std::vector<std::string> order;
  for (const TickLog::Event& e : log.events()) order.push_back(e.who + "@" + std::to_string(e.time));
  EXPECT_EQ(order, (std::vector<std::string>{"hook@1", "timer@1", "hook@2", "timer@2", "hook@3", "timer@3",
                                             "hook@4", "timer@4"}));
  EXPECT_TRUE(board.diagnostics().empty()) << "the tick touches no register";
}

TEST_F(Tick, TimeWrapsToZero) {
  VORN_Time = 0xFFFFFFFFu;
  SysTick_Handler();
  EXPECT_EQ(VORN_Time, 0u);
}

}  // namespace
