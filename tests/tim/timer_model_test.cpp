// The timer model driven by raw register writes, measured on its outputs and pins.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "board/host_attachment.h"
#include "board/stm32f407.h"
#include "devices/servo.h"
#include "stm32f4xx.h"
#include "system_stm32f4xx.h"
#include "tests/support/board_test.h"

namespace sim {
namespace {

// Bit patterns of the output-compare mode field (OCxM), in the channel-1 position.
constexpr uint16_t kOcFrozen = 0u << 4, kOcToggle = 3u << 4, kOcForceLow = 4u << 4, kOcForceHigh = 5u << 4,
                   kOcPwm1 = 6u << 4, kOcPwm2 = 7u << 4;

class TimerModel : public test_support::BoardTest<test_support::AttachedBoard> {
 protected:
  void SetUp() override {
    RCC->APB1ENR |= RCC_APB1ENR_TIM4EN | RCC_APB1ENR_TIM5EN | RCC_APB1ENR_TIM6EN;
    RCC->APB2ENR |= RCC_APB2ENR_TIM8EN | RCC_APB2ENR_TIM10EN;
  }
  // Ticks of `psc`-divided timer clock, in us, on the APB1 timers.
  double apb1_tick_us(uint32_t psc) { return (psc + 1) * 1e6 / board.rcc().apb1_timer_hz(); }
  double apb2_tick_us(uint32_t psc) { return (psc + 1) * 1e6 / board.rcc().apb2_timer_hz(); }

  // Channel 1 of `tim` in `oc_mode`, period `arr + 1` ticks, compare `ccr`, started.
  static void start_channel1(TIM_TypeDef* tim, uint16_t psc, uint32_t arr, uint32_t ccr, uint16_t oc_mode,
                             uint16_t ccer = TIM_CCER_CC1E, bool preload = true) {
    tim->PSC = psc;
    tim->ARR = arr;
    tim->CCR1 = ccr;
    tim->CCMR1 = static_cast<uint16_t>(oc_mode | (preload ? TIM_CCMR1_OC1PE : 0));
    tim->CCER = ccer;
    tim->EGR = TIM_EGR_UG;
    tim->CR1 = static_cast<uint16_t>(TIM_CR1_ARPE | TIM_CR1_CEN);
  }
};

TEST_F(TimerModel, PwmModesAndPolarityGiveTheExpectedHighTime) {
  struct Case {
    const char* what;
    uint16_t mode;
    uint16_t ccer;
    uint32_t high_ticks;  // of a 1000-tick period with compare value 250
  };
  const Case cases[] = {
      {"PWM 1, active high", kOcPwm1, TIM_CCER_CC1E, 250},
      {"PWM 1, active low", kOcPwm1, TIM_CCER_CC1E | TIM_CCER_CC1P, 750},
      {"PWM 2, active high", kOcPwm2, TIM_CCER_CC1E, 750},
      {"PWM 2, active low", kOcPwm2, TIM_CCER_CC1E | TIM_CCER_CC1P, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stm32f407 fresh;
    HostAttachment on(fresh);
    RCC->APB1ENR |= RCC_APB1ENR_TIM4EN;
    Servo meter(fresh.clock(), fresh.tim(4).output(1));
    start_channel1(TIM4, 15, 999, 250, c.mode, c.ccer);
    fresh.clock().advance_to(fresh.clock().now() + ms(10));
    const double tick = 16 * 1e6 / fresh.rcc().apb1_timer_hz();
    EXPECT_NEAR(meter.period_us(), 1000 * tick, 1e-3);
    EXPECT_NEAR(meter.pulse_us(), c.high_ticks * tick, 1e-3);
    EXPECT_TRUE(fresh.diagnostics().empty()) << fresh.diagnostics().describe();
  }
}

TEST_F(TimerModel, CompareExtremesHoldTheOutputSteady) {
  // PWM 1 with CCR 0 never goes active; with CCR above ARR it never goes inactive.
  start_channel1(TIM4, 0, 99, 0, kOcPwm1);
  Signal& out = board.tim(4).output(1);
  int edges = 0;
  out.subscribe([&](bool) { ++edges; });
  run_for(ms(1));
  EXPECT_EQ(edges, 0);
  EXPECT_FALSE(out.level());
  TIM4->CCR1 = 100;  // preloaded: from the next period on
  run_for(ms(1));
  EXPECT_TRUE(out.level());
  EXPECT_EQ(edges, 1);
}

TEST_F(TimerModel, PreloadedCompareChangesAtTheNextPeriodOnly) {
  Servo meter(board.clock(), board.tim(4).output(1));
  std::vector<double> widths;
  meter.on_frame([&](const ServoFrame& f) { widths.push_back(f.high_us); });
  const double tick = apb1_tick_us(15);
  start_channel1(TIM4, 15, 999, 200, kOcPwm1);
  run_for(us(static_cast<uint64_t>(2500 * tick)));  // middle of the third period, past 200 ticks
  TIM4->CCR1 = 700;
  EXPECT_EQ(TIM4->CCR1, 700u);
  run_for(us(static_cast<uint64_t>(3000 * tick)));
  // (The first frame also holds the few bus cycles between enabling the output and CEN.)
  ASSERT_GE(widths.size(), 4u);
  EXPECT_NEAR(widths[1], 200 * tick, 1e-3);
  // The period in which the write fell still ends at 200 ticks; the next ones at 700.
  EXPECT_NEAR(widths[2], 200 * tick, 1e-3);
  EXPECT_NEAR(widths[3], 700 * tick, 1e-3);
  EXPECT_NEAR(meter.pulse_us(), 700 * tick, 1e-3);
}

TEST_F(TimerModel, UnbufferedCompareActsWithinThePeriod) {
  Signal& out = board.tim(4).output(1);
  const double tick = apb1_tick_us(15);
  start_channel1(TIM4, 15, 999, 200, kOcPwm1, TIM_CCER_CC1E, /*preload=*/false);
  run_for(us(static_cast<uint64_t>(100 * tick)));
  ASSERT_TRUE(out.level());
  TIM4->CCR1 = 50;  // already past: the output falls at once
  EXPECT_FALSE(out.level());
}

TEST_F(TimerModel, AutoReloadPreloadAndBufferedPrescaler) {
  Servo meter(board.clock(), board.tim(4).output(1));
  start_channel1(TIM4, 15, 999, 100, kOcPwm1);
  run_for(us(static_cast<uint64_t>(1500 * apb1_tick_us(15))));
  TIM4->ARR = 499;  // ARPE: the running period keeps 1000 ticks
  TIM4->PSC = 31;   // always buffered
  EXPECT_EQ(board.tim(4).auto_reload_active(), 999u);
  EXPECT_EQ(board.tim(4).prescaler_active(), 15u);
  run_for(ms(20));
  EXPECT_NEAR(meter.period_us(), 500 * apb1_tick_us(31), 1e-3);
  EXPECT_NEAR(meter.pulse_us(), 100 * apb1_tick_us(31), 1e-3);
}

TEST_F(TimerModel, UpdateGenerationRestartsTheCountAndLoadsThePrescaler) {
  start_channel1(TIM4, 15, 999, 100, kOcPwm1);
  run_for(us(static_cast<uint64_t>(600 * apb1_tick_us(15))));
  const uint32_t before = TIM4->CNT;
  EXPECT_NEAR(before, 600, 2);
  TIM4->PSC = 7;
  TIM4->EGR = TIM_EGR_UG;
  EXPECT_LE(TIM4->CNT, 1u);
  EXPECT_EQ(board.tim(4).prescaler_active(), 7u);
  EXPECT_TRUE(TIM4->SR & TIM_SR_UIF);
  TIM4->SR = 0;
  EXPECT_FALSE(TIM4->SR & TIM_SR_UIF);
}

TEST_F(TimerModel, CounterWidthFollowsTheTimer) {
  TIM5->ARR = 0x12345678u;
  EXPECT_EQ(TIM5->ARR, 0x12345678u);
  TIM4->ARR = 0x12345678u;
  EXPECT_EQ(TIM4->ARR, 0x5678u);
  TIM5->CNT = 0xFFFFFFF0u;
  EXPECT_EQ(TIM5->CNT, 0xFFFFFFF0u);
  EXPECT_EQ(board.tim(5).channels(), 4);
  EXPECT_EQ(board.tim(10).channels(), 1);
  EXPECT_EQ(board.tim(9).channels(), 2);
  EXPECT_EQ(board.tim(6).channels(), 0);
  EXPECT_TRUE(board.tim(2).is_32bit());
  EXPECT_FALSE(board.tim(8).is_32bit());
}

TEST_F(TimerModel, AThirtyTwoBitPeriodRunsPastSixteenBits) {
  Servo meter(board.clock(), board.tim(5).output(1));
  start_channel1(TIM5, 0, 199999, 30000, kOcPwm1);
  run_for(ms(200));
  EXPECT_NEAR(meter.period_us(), 200000 * apb1_tick_us(0), 1e-3);
  EXPECT_NEAR(meter.pulse_us(), 30000 * apb1_tick_us(0), 1e-3);
}

TEST_F(TimerModel, AdvancedTimerOutputsNeedTheMainOutputEnable) {
  Servo meter(board.clock(), board.tim(8).output(1));
  start_channel1(TIM8, 15, 999, 300, kOcPwm1);
  run_for(ms(5));
  EXPECT_FALSE(meter.has_pulse());
  EXPECT_FALSE(board.tim(8).output(1).level());
  TIM8->BDTR = TIM_BDTR_MOE;
  run_for(ms(5));
  EXPECT_NEAR(meter.pulse_us(), 300 * apb2_tick_us(15), 1e-3);
}

TEST_F(TimerModel, DisabledChannelDoesNotDriveItsOutput) {
  Servo meter(board.clock(), board.tim(4).output(1));
  start_channel1(TIM4, 15, 999, 300, kOcPwm1, /*ccer=*/0);
  run_for(ms(5));
  EXPECT_FALSE(meter.has_pulse());
  TIM4->CCER = TIM_CCER_CC1E;
  run_for(ms(5));
  EXPECT_TRUE(meter.has_pulse());
}

TEST_F(TimerModel, ForcedFrozenAndToggleModes) {
  Signal& out = board.tim(4).output(1);
  start_channel1(TIM4, 15, 999, 300, kOcForceHigh);
  EXPECT_TRUE(out.level());
  TIM4->CCMR1 = kOcFrozen;  // frozen keeps the level
  run_for(ms(3));
  EXPECT_TRUE(out.level());
  TIM4->CCMR1 = kOcForceLow;
  EXPECT_FALSE(out.level());
  // Toggle on match: a square wave of two periods.
  Servo meter(board.clock(), out);
  TIM4->CCMR1 = kOcToggle;
  run_for(ms(20));
  EXPECT_NEAR(meter.period_us(), 2000 * apb1_tick_us(15), 1e-3);
  EXPECT_NEAR(meter.pulse_us(), 1000 * apb1_tick_us(15), 1e-3);
}

TEST_F(TimerModel, OnePulseModeStopsAtTheUpdate) {
  TIM4->PSC = 15;
  TIM4->ARR = 999;
  TIM4->EGR = TIM_EGR_UG;
  TIM4->CR1 = TIM_CR1_OPM | TIM_CR1_CEN;
  run_for(ms(5));
  EXPECT_FALSE(TIM4->CR1 & TIM_CR1_CEN);
  EXPECT_EQ(TIM4->CNT, 0u);
}

TEST_F(TimerModel, CounterStopsWithCenAndCountsOnFromWhereItWas) {
  start_channel1(TIM4, 15, 9999, 100, kOcPwm1);
  run_for(us(static_cast<uint64_t>(1234.5 * apb1_tick_us(15))));
  TIM4->CR1 = 0;
  const uint32_t stopped = TIM4->CNT;
  EXPECT_NEAR(stopped, 1234, 2);
  run_for(ms(10));
  EXPECT_EQ(TIM4->CNT, stopped);
  TIM4->CR1 = TIM_CR1_CEN;
  run_for(us(static_cast<uint64_t>(100 * apb1_tick_us(15))));
  EXPECT_NEAR(TIM4->CNT, stopped + 100, 2);
}

TEST_F(TimerModel, ChannelReachesOnlyThePinWhoseFunctionSelectsIt) {
  // PA0 carries TIM2 channel 1 on AF1 and TIM5 channel 1 on AF2.
  RCC->AHB1ENR |= RCC_AHB1ENR_GPIOAEN;
  GPIOA->AFR[0] = 2;       // AF2
  GPIOA->MODER = 0xA8000002u;  // PA0 alternate, debug pins as at reset
  Servo pin(board.clock(), board.gpio(0).pin(0));
  start_channel1(TIM5, 15, 999, 400, kOcPwm1);
  run_for(ms(5));
  EXPECT_NEAR(pin.pulse_us(), 400 * apb1_tick_us(15), 1e-3);
  GPIOA->AFR[0] = 1;  // TIM2, whose channel output is not enabled: nothing drives PA0
  EXPECT_FALSE(pin.has_pulse());
  EXPECT_EQ(pin.line_state(), LineState::kFloating);
  run_for(ms(5));
  EXPECT_TRUE(board.gpio(0).floating(0));
  EXPECT_FALSE(pin.has_pulse());
}

// RM0090, TIMx_BDTR: the off-state selections (the platform header names only MOE).
constexpr uint16_t kBdtrOssi = 1u << 10, kBdtrOssr = 1u << 11;
constexpr unsigned kNoPull = 0, kPullUp = 1, kPullDown = 2;

// What a pin shows for the output control bits of its channel and its own pull: the timer
// drives it, or leaves it to the pull, or nothing holds it and it floats. OC1REF is held
// active (forced), so a driven pin shows the polarity, the off state or the idle level.
TEST(TimerOutputControl, TheChannelDrivesThePinOnlyWhereTheTableSays) {
  struct Case {
    const char* what;
    int timer;  // 4: PD12 (AF2); 8: PC6 (AF3)
    uint16_t ccer, bdtr, cr2;
    unsigned pull;
    std::optional<bool> driven;  // chip_output of the pin
    bool level, floating;
  };
  const Case cases[] = {
      {"TIM4 CC1E=0, no pull: floats", 4, 0, 0, 0, kNoPull, std::nullopt, false, true},
      {"TIM4 CC1E=0, pull-up", 4, 0, 0, 0, kPullUp, std::nullopt, true, false},
      {"TIM4 CC1E=0, pull-down", 4, 0, 0, 0, kPullDown, std::nullopt, false, false},
      {"TIM4 CC1E=0, CC1P=1 is no drive either", 4, TIM_CCER_CC1P, 0, 0, kNoPull, std::nullopt, false, true},
      {"TIM4 CC1E=1 drives over a pull-down", 4, TIM_CCER_CC1E, 0, 0, kPullDown, true, true, false},
      {"TIM4 CC1E=1 CC1P=1 drives low over a pull-up", 4, TIM_CCER_CC1E | TIM_CCER_CC1P, 0, 0, kPullUp, false, false,
       false},
      {"TIM8 CC1E=1, MOE=0, OSSI=0: not driven", 8, TIM_CCER_CC1E, 0, 0, kNoPull, std::nullopt, false, true},
      {"TIM8 CC1E=1, MOE=0, OSSI=0, pull-up", 8, TIM_CCER_CC1E, 0, TIM_CR2_OIS1, kPullUp, std::nullopt, true, false},
      {"TIM8 CC1E=1, MOE=0, OSSI=1: idle level OIS1=1", 8, TIM_CCER_CC1E, kBdtrOssi, TIM_CR2_OIS1, kPullDown, true,
       true, false},
      {"TIM8 CC1E=1, MOE=0, OSSI=1: idle level OIS1=0", 8, TIM_CCER_CC1E, kBdtrOssi, 0, kPullUp, false, false, false},
      {"TIM8 CC1E=0 CC1NE=0, MOE=0, OSSI=1: not driven", 8, 0, kBdtrOssi, TIM_CR2_OIS1, kPullDown, std::nullopt,
       false, false},
      {"TIM8 CC1E=1, MOE=1: OC1REF with polarity", 8, TIM_CCER_CC1E, TIM_BDTR_MOE, 0, kPullDown, true, true, false},
      {"TIM8 CC1E=0 CC1NE=0, MOE=1, OSSR=1: not driven", 8, 0, TIM_BDTR_MOE | kBdtrOssr, 0, kNoPull, std::nullopt,
       false, true},
      {"TIM8 CC1E=0 CC1NE=1, MOE=1, OSSR=0: not driven", 8, TIM_CCER_CC1NE, TIM_BDTR_MOE, 0, kPullUp, std::nullopt,
       true, false},
      {"TIM8 CC1E=0 CC1NE=1, MOE=1, OSSR=1: off state, inactive low", 8, TIM_CCER_CC1NE, TIM_BDTR_MOE | kBdtrOssr,
       0, kPullUp, false, false, false},
      {"TIM8 CC1E=0 CC1NE=1 CC1P=1, MOE=1, OSSR=1: off state, inactive high", 8,
       TIM_CCER_CC1NE | TIM_CCER_CC1P, TIM_BDTR_MOE | kBdtrOssr, 0, kPullDown, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stm32f407 board;
    HostAttachment attachment(board);
    RCC->AHB1ENR |= RCC_AHB1ENR_GPIOCEN | RCC_AHB1ENR_GPIODEN;
    RCC->APB1ENR |= RCC_APB1ENR_TIM4EN;
    RCC->APB2ENR |= RCC_APB2ENR_TIM8EN;
    const bool tim4 = c.timer == 4;
    GPIO_TypeDef* port = tim4 ? GPIOD : GPIOC;
    const int pin = tim4 ? 12 : 6;
    Gpio& gpio = board.gpio(tim4 ? 3 : 2);
    port->PUPDR = c.pull << (2 * pin);
    port->AFR[pin >> 3] = (tim4 ? 2u : 3u) << ((pin & 7) * 4);
    port->MODER = 2u << (2 * pin);
    TIM_TypeDef* tim = tim4 ? TIM4 : TIM8;
    tim->CCMR1 = kOcForceHigh;
    tim->CR2 = c.cr2;
    if (!tim4) tim->BDTR = c.bdtr;
    tim->CCER = c.ccer;
    EXPECT_EQ(gpio.chip_output(pin), c.driven);
    EXPECT_EQ(gpio.level(pin), c.level);
    EXPECT_EQ(gpio.floating(pin), c.floating);
    EXPECT_EQ(board.tim(c.timer).output(1).floating(), !c.driven.has_value());
    EXPECT_EQ((port->IDR >> pin) & 1u, c.level ? 1u : 0u);
    // The one unmodelled feature these bits reach: OC1N itself.
    const bool complementary = c.ccer & TIM_CCER_CC1NE;
    EXPECT_EQ(board.diagnostics().empty(), !complementary) << board.diagnostics().describe();
  }
}

// Disabling a running channel releases its pin at once: a servo on it has no pulse from that
// instant, and the pin keeps the level it had until a pull acts on it.
TEST(TimerOutputControl, ADisabledChannelLeavesItsPinToThePull) {
  Stm32f407 board;
  HostAttachment attachment(board);
  RCC->AHB1ENR |= RCC_AHB1ENR_GPIODEN;
  RCC->APB1ENR |= RCC_APB1ENR_TIM4EN;
  GPIOD->AFR[1] = 2u << ((12 - 8) * 4);
  GPIOD->MODER = 2u << (2 * 12);
  Gpio& gpio = board.gpio(3);
  Servo meter(board.clock(), gpio.pin(12));
  TIM4->PSC = 15;
  TIM4->ARR = 999;
  TIM4->CCR1 = 400;
  TIM4->CCMR1 = static_cast<uint16_t>(kOcPwm1 | TIM_CCMR1_OC1PE);
  TIM4->CCER = TIM_CCER_CC1E;
  TIM4->EGR = TIM_EGR_UG;
  TIM4->CR1 = TIM_CR1_CEN;
  const double tick_us = 16 * 1e6 / board.rcc().apb1_timer_hz();
  // Stop within the high time of a period: the pin is high when the channel lets go.
  board.clock().advance_to(board.clock().now() + us(static_cast<uint64_t>(5 * 1000 * tick_us + 100 * tick_us)));
  ASSERT_EQ(meter.line_state(), LineState::kPulsing);
  ASSERT_TRUE(gpio.level(12));
  TIM4->CCER = 0;
  EXPECT_EQ(meter.pulse_us(), 0.0);
  EXPECT_EQ(meter.line_state(), LineState::kFloating);
  EXPECT_TRUE(gpio.floating(12));
  EXPECT_TRUE(gpio.level(12));  // floating: the last level stays
  const uint64_t frames = meter.frames();
  board.clock().advance_to(board.clock().now() + ms(50));
  EXPECT_TRUE(gpio.level(12));
  EXPECT_EQ(meter.frames(), frames);
  GPIOD->PUPDR = kPullDown << (2 * 12);
  EXPECT_FALSE(gpio.level(12));
  EXPECT_EQ(meter.line_state(), LineState::kLow);
  // Enabled again: pulses are measured afresh.
  TIM4->CCER = TIM_CCER_CC1E;
  board.clock().advance_to(board.clock().now() + ms(5));
  EXPECT_NEAR(meter.pulse_us(), 400 * tick_us, 1e-3);
  EXPECT_TRUE(board.diagnostics().empty()) << board.diagnostics().describe();
}

// NRST: the registers at their reset values, the counter stopped with nothing left on the
// clock, and every output released; the timer runs again once set up again.
TEST_F(TimerModel, ResetStopsTheTimerAndReleasesItsOutputs) {
  Servo meter(board.clock(), board.tim(4).output(1));
  start_channel1(TIM4, 15, 999, 250, kOcPwm1);
  run_for(ms(5));
  ASSERT_TRUE(meter.has_pulse());
  board.tim(4).reset();
  EXPECT_FALSE(board.tim(4).counting());
  EXPECT_TRUE(board.tim(4).output(1).floating());
  EXPECT_EQ(meter.line_state(), LineState::kFloating);
  EXPECT_EQ(TIM4->CR1, 0u);
  EXPECT_EQ(TIM4->CCER, 0u);
  EXPECT_EQ(TIM4->CCMR1, 0u);
  EXPECT_EQ(TIM4->CCR1, 0u);
  EXPECT_EQ(TIM4->PSC, 0u);
  EXPECT_EQ(TIM4->ARR, 0xFFFFu);
  EXPECT_EQ(TIM4->CNT, 0u);
  EXPECT_EQ(TIM4->SR, 0u);
  EXPECT_EQ(board.tim(4).compare_active(1), 0u);
  EXPECT_EQ(board.tim(4).auto_reload_active(), 0xFFFFu);
  // No event of the old period is left to fire.
  const uint64_t frames = meter.frames();
  int edges = 0;
  board.tim(4).output(1).subscribe([&](bool) { ++edges; });
  run_for(ms(50));
  EXPECT_EQ(edges, 0);
  EXPECT_EQ(meter.frames(), frames);
  EXPECT_EQ(TIM4->SR, 0u);
  start_channel1(TIM4, 15, 999, 500, kOcPwm1);
  run_for(ms(5));
  EXPECT_NEAR(meter.pulse_us(), 500 * apb1_tick_us(15), 1e-3);
}

// The chip at reset, for the set-up mistakes the timer model reports.
class TimerModelFaults : public ::testing::Test, protected test_support::AttachedBoard {};

TEST_F(TimerModelFaults, WritesWithTheClockOffAreIgnoredAndReported) {
  TIM4->ARR = 1234;
  TIM4->CR1 = TIM_CR1_CEN;
  ASSERT_FALSE(board.diagnostics().empty());
  EXPECT_NE(board.diagnostics().describe().find("clock is off"), std::string::npos);
  RCC->APB1ENR |= RCC_APB1ENR_TIM4EN;
  EXPECT_EQ(TIM4->ARR, 0xFFFFu);  // reset value kept
  EXPECT_FALSE(board.tim(4).counting());
}

TEST_F(TimerModelFaults, RegistersATimerLacksAreReported) {
  RCC->APB2ENR |= RCC_APB2ENR_TIM10EN;
  RCC->APB1ENR |= RCC_APB1ENR_TIM4EN;
  TIM10->CCR2 = 5;   // one-channel timer
  TIM4->BDTR = TIM_BDTR_MOE;  // only TIM1 and TIM8 have it
  EXPECT_EQ(board.diagnostics().findings().size(), 2u) << board.diagnostics().describe();
}

TEST_F(TimerModelFaults, UnmodelledFeaturesAreReported) {
  RCC->APB1ENR |= RCC_APB1ENR_TIM3EN;
  TIM3->CR1 = TIM_CR1_DIR;
  TIM3->CCMR1 = 1;  // channel 1 as input
  EXPECT_EQ(board.diagnostics().findings().size(), 2u) << board.diagnostics().describe();
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

// The kernel clock follows the RCC: when SystemInit moves the core from HSI to the PLL, a
// running timer's ticks shorten from that instant on.
class TimerModelClock : public ::testing::Test, protected test_support::AttachedBoard {};

TEST_F(TimerModelClock, ARunningTimerFollowsTheClockTreeChange) {
  RCC->APB1ENR |= RCC_APB1ENR_TIM4EN;
  const uint32_t before_hz = board.rcc().apb1_timer_hz();
  Servo meter(board.clock(), board.tim(4).output(1));
  TIM4->PSC = 15;
  TIM4->ARR = 999;
  TIM4->CCR1 = 250;
  TIM4->CCMR1 = 6u << 4;  // PWM 1
  TIM4->CCER = TIM_CCER_CC1E;
  TIM4->EGR = TIM_EGR_UG;
  TIM4->CR1 = TIM_CR1_CEN;
  board.clock().advance_to(board.clock().now() + ms(10));
  EXPECT_NEAR(meter.period_us(), 16000.0 * 1e6 / before_hz, 1e-3);
  SystemInit();
  ASSERT_EQ(board.rcc().apb1_timer_hz(), 84'000'000u);
  board.clock().advance_to(board.clock().now() + ms(10));
  EXPECT_NEAR(meter.period_us(), 16000.0 / 84.0, 1e-3);
  EXPECT_NEAR(meter.pulse_us(), 4000.0 / 84.0, 1e-3);
  EXPECT_TRUE(board.diagnostics().empty()) << board.diagnostics().describe();
}

}  // namespace
}  // namespace sim
