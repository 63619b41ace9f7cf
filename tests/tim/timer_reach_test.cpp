// What the timers' events declare they reach: with no interrupt or DMA request enabled, a
// compare match or an update event changes only the timer's own registers (its flags, the
// shadow registers) and the levels of its pins; with DIER set it reaches everything.
#include <gtest/gtest.h>

#include "board/stm32f407.h"
#include "stm32f4xx.h"
#include "tests/support/attached_board.h"
#include "tests/support/reach_watch.h"

namespace sim {
namespace {

// TIMx_DIER (RM0090): UIE is bit 0, CC1DE bit 9.
constexpr uint16_t kUie = 1u << 0, kCc1de = 1u << 9;

struct ReachCase {
  const char* name;
  uint16_t dier;
  bool narrow;  // the events declare the narrow reach
};

class TimerReach : public ::testing::TestWithParam<ReachCase>, protected test_support::AttachedBoard {};

// TIM4 channels 1 and 2 in PWM mode 1 on PD12/PD13 (AF2), 1 ms periods; SR cleared once the
// timer runs, so that the first narrow period's flags are set by its own events.
TEST_P(TimerReach, EventsChangeOnlyTheTimerAndItsPins) {
  const ReachCase& c = GetParam();
  RCC->AHB1ENR |= RCC_AHB1ENR_GPIODEN;
  RCC->APB1ENR |= RCC_APB1ENR_TIM4EN;
  GPIOD->MODER = (GPIOD->MODER & ~(0xFu << 24)) | (0xAu << 24);  // PD12, PD13: alternate
  GPIOD->AFR[1] = (GPIOD->AFR[1] & ~(0xFFu << 16)) | (0x22u << 16);
  TIM4->PSC = 15;
  TIM4->ARR = 999;
  TIM4->CCR1 = 250;
  TIM4->CCR2 = 600;
  TIM4->CCMR1 = static_cast<uint16_t>((6u << 4) | TIM_CCMR1_OC1PE | (6u << 12) | TIM_CCMR1_OC2PE);
  TIM4->CCER = TIM_CCER_CC1E | TIM_CCER_CC2E;
  TIM4->DIER = c.dier;
  TIM4->EGR = TIM_EGR_UG;
  TIM4->CR1 = static_cast<uint16_t>(TIM_CR1_ARPE | TIM_CR1_CEN);
  run_for(us(1500));
  TIM4->SR = 0;
  test_support::ReachWatch watch(board);
  run_for(ms(5));
  EXPECT_EQ(watch.wrong(), 0u);
  const uint64_t narrow = watch.narrow_touching(board.tim(4).reach());
  if (c.narrow) {
    EXPECT_GE(narrow, 12u) << "three events a period";
  } else {
    EXPECT_EQ(narrow, 0u);
  }
  EXPECT_EQ(board.clock().broken_promises(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Requests, TimerReach,
                         ::testing::Values(ReachCase{"NoneEnabled", 0, true}, ReachCase{"UpdateInterrupt", kUie, false},
                                           ReachCase{"CompareDma", kCc1de, false}),
                         [](const auto& test_param) { return std::string(test_param.param.name); });

}  // namespace
}  // namespace sim
