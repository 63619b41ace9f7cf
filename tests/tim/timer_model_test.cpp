// The timer model driven by raw register writes, measured on its outputs and pins.
#include <gtest/gtest.h>

#include <vector>

#include "board/host_attachment.h"
#include "board/stm32f407.h"
#include "devices/servo.h"
#include "stm32f4xx.h"
#include "system_stm32f4xx.h"

namespace sim {
namespace {

// Bit patterns of the output-compare mode field (OCxM), in the channel-1 position.
constexpr uint16_t kOcFrozen = 0u << 4, kOcToggle = 3u << 4, kOcForceLow = 4u << 4, kOcForceHigh = 5u << 4,
                   kOcPwm1 = 6u << 4, kOcPwm2 = 7u << 4;

class TimerModel : public ::testing::Test {
 protected:
  Stm32f407 board;
  HostAttachment attachment{board};

  void SetUp() override {
    RCC->APB1ENR |= RCC_APB1ENR_TIM4EN | RCC_APB1ENR_TIM5EN | RCC_APB1ENR_TIM6EN;
    RCC->APB2ENR |= RCC_APB2ENR_TIM8EN | RCC_APB2ENR_TIM10EN;
  }
  void TearDown() override { EXPECT_TRUE(board.diagnostics().empty()) << board.diagnostics().describe(); }

  // Ticks of `psc`-divided timer clock, in us, on the APB1 timers.
  double apb1_tick_us(uint32_t psc) { return (psc + 1) * 1e6 / board.rcc().apb1_timer_hz(); }
  double apb2_tick_us(uint32_t psc) { return (psc + 1) * 1e6 / board.rcc().apb2_timer_hz(); }

  void run_for(Picos t) { board.clock().advance_to(board.clock().now() + t); }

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
  EXPECT_EQ(pin.line_state(), LineState::Floating);
  run_for(ms(5));
  EXPECT_TRUE(board.gpio(0).floating(0));
  EXPECT_FALSE(pin.has_pulse());
}

TEST(TimerModelFaults, WritesWithTheClockOffAreIgnoredAndReported) {
  Stm32f407 board;
  HostAttachment attachment(board);
  TIM4->ARR = 1234;
  TIM4->CR1 = TIM_CR1_CEN;
  ASSERT_FALSE(board.diagnostics().empty());
  EXPECT_NE(board.diagnostics().describe().find("clock is off"), std::string::npos);
  RCC->APB1ENR |= RCC_APB1ENR_TIM4EN;
  EXPECT_EQ(TIM4->ARR, 0xFFFFu);  // reset value kept
  EXPECT_FALSE(board.tim(4).counting());
}

TEST(TimerModelFaults, RegistersATimerLacksAreReported) {
  Stm32f407 board;
  HostAttachment attachment(board);
  RCC->APB2ENR |= RCC_APB2ENR_TIM10EN;
  RCC->APB1ENR |= RCC_APB1ENR_TIM4EN;
  TIM10->CCR2 = 5;   // one-channel timer
  TIM4->BDTR = TIM_BDTR_MOE;  // only TIM1 and TIM8 have it
  EXPECT_EQ(board.diagnostics().findings().size(), 2u) << board.diagnostics().describe();
}

TEST(TimerModelFaults, UnmodelledFeaturesAreReported) {
  Stm32f407 board;
  HostAttachment attachment(board);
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
TEST(TimerModelClock, ARunningTimerFollowsTheClockTreeChange) {
  Stm32f407 board;
  HostAttachment attachment(board);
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
