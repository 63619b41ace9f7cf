// PWM time base, compare set-up and pulse arithmetic, checked on the timer model.
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "board_fixture.h"
#include "tests/support/access_log.h"
#include "vorn_stm32f4_pwm.h"

namespace servo_test {
namespace {

class Pwm : public ServoBoard {
 protected:
  // Writes the bus saw to one register.
  int writes_to(const volatile void* reg, const std::function<void()>& action) {
    const test_support::AccessLog log(board.bus(), reg);
    action();
    return static_cast<int>(log.writes());
  }
};

VORN_PWM_TIM_t filled_record() {
  VORN_PWM_TIM_t r;
  std::memset(&r, 0x5A, sizeof r);
  return r;
}

TEST_F(Pwm, FiftyHertzTimeBaseOnTheServoTimers) {
  struct Case {
    TIM_TypeDef* tim;
    int n;
    uint32_t period, prescaler;
  };
  const Case cases[] = {{TIM4, 4, 64615, 26}, {TIM5, 5, 1680000, 1}, {TIM8, 8, 64615, 52}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    VORN_PWM_TIM_t r = filled_record();
    ASSERT_EQ(VORN_PWM_InitTimer(c.tim, &r, 50.0), VORN_PWM_Result_Ok);
    EXPECT_EQ(r.TIM, c.tim);
    EXPECT_EQ(r.Period, c.period);
    EXPECT_EQ(r.Prescaler, c.prescaler);
    EXPECT_EQ(r.Frequency, 50u);
    EXPECT_EQ(r.Micros, 20000u);
    EXPECT_EQ(r.CH_Init, 0u);
    EXPECT_EQ(r.CH_Periods[2], 0x5A5A5A5Au);  // untouched
    sim::Timer& t = board.tim(c.n);
    EXPECT_TRUE(t.counting());
    EXPECT_EQ(t.prescaler_active(), c.prescaler - 1);
    EXPECT_EQ(t.auto_reload_active(), c.period - 1);
    EXPECT_EQ(c.tim->CR1 & (TIM_CR1_ARPE | TIM_CR1_DIR | TIM_CR1_CMS), TIM_CR1_ARPE);
    EXPECT_EQ((c.tim->BDTR & TIM_BDTR_MOE) != 0, c.n == 8);
  }
}

TEST_F(Pwm, LowFrequencyRecord) {
  VORN_PWM_TIM_t r{};
  ASSERT_EQ(VORN_PWM_InitTimer(TIM4, &r, 1.5), VORN_PWM_Result_Ok);
  EXPECT_EQ(r.Prescaler, 855u);
  EXPECT_EQ(r.Period, 65496u);
  EXPECT_EQ(r.Frequency, 1u);
  EXPECT_EQ(r.Micros, 666666u);
}

TEST_F(Pwm, MicrosecondsBecomeTicksOfThePeriodMinusOne) {
  struct Case {
    TIM_TypeDef* tim;
    uint32_t micros;
    uint32_t ticks;
  };
  const Case cases[] = {
      {TIM4, 500, 1615},    {TIM4, 1400, 4522},    {TIM4, 2300, 7430},    {TIM4, 20000, 64614},
      {TIM8, 500, 1615},    {TIM8, 1400, 4522},    {TIM8, 2300, 7430},    {TIM8, 20000, 64614},
      {TIM5, 500, 41999},   {TIM5, 1400, 117599},  {TIM5, 2300, 193199},  {TIM5, 20000, 1679999},
      {TIM4, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.micros);
    VORN_PWM_TIM_t r{};
    ASSERT_EQ(VORN_PWM_InitTimer(c.tim, &r, 50.0), VORN_PWM_Result_Ok);
    ASSERT_EQ(VORN_PWM_SetChannelMicros(&r, VORN_PWM_Channel_3, c.micros), VORN_PWM_Result_Ok);
    EXPECT_EQ(r.CH_Periods[2], c.ticks);
    EXPECT_EQ(c.tim->CCR3, c.ticks);
    EXPECT_EQ(r.CH_Init, 1u << 2);
    EXPECT_EQ(VORN_PWM_SetChannelMicros(&r, VORN_PWM_Channel_3, 20001), VORN_PWM_Result_PulseTooHigh);
    EXPECT_EQ(r.CH_Periods[2], c.ticks);
    EXPECT_EQ(c.tim->CCR3, c.ticks);
  }
}

TEST_F(Pwm, FrequencyErrorsLeaveTheTimerUntouched) {
  struct Case {
    const char* what;
    TIM_TypeDef* tim;
    double hz;
    VORN_PWM_Result_t result;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"above the clock", TIM4, 84000001, VORN_PWM_Result_FrequencyTooHigh},
      {"zero", TIM4, 0.0, VORN_PWM_Result_FrequencyTooLow},
      {"below reach", TIM4, 0.019, VORN_PWM_Result_FrequencyTooLow},
      {"negative", TIM8, -50, VORN_PWM_Result_FrequencyTooLow},
      {"not a number", TIM4, nan, VORN_PWM_Result_FrequencyTooLow},
      {"32-bit period overflow", TIM5, 0.01, VORN_PWM_Result_FrequencyTooLow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t apb1 = board.rcc().apb1enr(), apb2 = board.rcc().apb2enr();
    VORN_PWM_TIM_t r = filled_record();
    EXPECT_EQ(VORN_PWM_InitTimer(c.tim, &r, c.hz), c.result);
    VORN_PWM_TIM_t expected = filled_record();
    expected.TIM = c.tim;
    EXPECT_TRUE(same_bytes(r, expected));
    EXPECT_EQ(board.rcc().apb1enr(), apb1);  // not even the clock
    EXPECT_EQ(board.rcc().apb2enr(), apb2);
  }
}

TEST_F(Pwm, TimersWithoutOutputsAndForeignPointersAreRefusedUntouched) {
  for (TIM_TypeDef* tim : {TIM6, TIM7, reinterpret_cast<TIM_TypeDef*>(GPIOD), static_cast<TIM_TypeDef*>(nullptr)}) {
    const uint32_t apb1 = board.rcc().apb1enr(), ahb1 = board.rcc().ahb1enr();
    VORN_PWM_TIM_t r = filled_record();
    EXPECT_EQ(VORN_PWM_InitTimer(tim, &r, 50.0), VORN_PWM_Result_TimerNotValid);
    EXPECT_TRUE(same_bytes(r, filled_record()));
    EXPECT_EQ(board.rcc().apb1enr(), apb1);
    EXPECT_EQ(board.rcc().ahb1enr(), ahb1);
  }
  VORN_PWM_TIM_t basic{};
  basic.TIM = TIM6;
  EXPECT_EQ(VORN_PWM_InitChannel(&basic, VORN_PWM_Channel_1, VORN_PWM_PinsPack_1), VORN_PWM_Result_TimerNotValid);
}

TEST_F(Pwm, PulseMustEndInsideThePeriod) {
  VORN_PWM_TIM_t r{};
  ASSERT_EQ(VORN_PWM_InitTimer(TIM4, &r, 50.0), VORN_PWM_Result_Ok);
  ASSERT_EQ(VORN_PWM_SetChannel(&r, VORN_PWM_Channel_1, 1000), VORN_PWM_Result_Ok);
  EXPECT_EQ(VORN_PWM_SetChannel(&r, VORN_PWM_Channel_1, r.Period), VORN_PWM_Result_PulseTooHigh);
  EXPECT_EQ(r.CH_Periods[0], 1000u);
  EXPECT_EQ(TIM4->CCR1, 1000u);
  EXPECT_EQ(VORN_PWM_SetChannel(&r, VORN_PWM_Channel_1, r.Period - 1), VORN_PWM_Result_Ok);
  EXPECT_EQ(TIM4->CCR1, r.Period - 1);
}

TEST_F(Pwm, AZeroPulseKeepsThePinLow) {
  VORN_PWM_TIM_t r{};
  ASSERT_EQ(VORN_PWM_InitTimer(TIM4, &r, 50.0), VORN_PWM_Result_Ok);
  ASSERT_EQ(VORN_PWM_InitChannel(&r, VORN_PWM_Channel_1, VORN_PWM_PinsPack_2), VORN_PWM_Result_Ok);
  sim::Signal& pd12 = pin(kPortD, 12);
  int edges = 0;
  pd12.subscribe([&](bool) { ++edges; });
  ASSERT_EQ(VORN_PWM_SetChannel(&r, VORN_PWM_Channel_1, 0), VORN_PWM_Result_Ok);
  run_for(sim::ms(100));
  EXPECT_EQ(edges, 0);
  EXPECT_FALSE(pd12.level());
}

// The timer runs from InitTimer on, so a channel's first pulse is set while the counter stands
// anywhere in the period; it must still come out whole, never cut short by the counter. Each
// case on a fresh channel of TIM4 (PD12 to PD15), the period restarted by InitTimer.
TEST_F(Pwm, FirstPulseIsWholeWhereverTheCounterStands) {
  const sim::Picos phases[] = {sim::us(300), sim::us(1000), sim::us(1399), sim::ms(12)};
  for (int channel = 0; channel < 4; ++channel) {
    SCOPED_TRACE(channel);
    VORN_PWM_TIM_t r{};
    ASSERT_EQ(VORN_PWM_InitTimer(TIM4, &r, 50.0), VORN_PWM_Result_Ok);
    const auto ch = static_cast<VORN_PWM_Channel_t>(channel);
    ASSERT_EQ(VORN_PWM_InitChannel(&r, ch, VORN_PWM_PinsPack_2), VORN_PWM_Result_Ok);
    run_for(phases[channel]);
    auto highs_us = std::make_shared<std::vector<double>>();
    auto rose = std::make_shared<sim::Picos>(0);
    pin(kPortD, 12 + channel).subscribe([this, highs_us, rose](bool high) {
      if (high) *rose = board.clock().now();
      else highs_us->push_back(sim::to_us(board.clock().now() - *rose));
    });
    ASSERT_EQ(VORN_PWM_SetChannelMicros(&r, ch, 1400), VORN_PWM_Result_Ok);
    run_for(sim::ms(60));
    ASSERT_GE(highs_us->size(), 2u);
    for (double us : *highs_us) EXPECT_NEAR(us, 1400.0, 1.0);
  }
}

TEST_F(Pwm, ChannelOutsideTheTimerIsRefusedAndChangesNothing) {
  struct Case {
    TIM_TypeDef* tim;
    int channel;
  };
  const Case cases[] = {{TIM4, 4}, {TIM4, 200}, {TIM10, 1}, {TIM10, 3}, {TIM9, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    VORN_PWM_TIM_t r{};
    ASSERT_EQ(VORN_PWM_InitTimer(c.tim, &r, 50.0), VORN_PWM_Result_Ok);
    const VORN_PWM_TIM_t before = r;
    const uint64_t accesses = board.bus().access_count();
    EXPECT_EQ(VORN_PWM_SetChannel(&r, static_cast<VORN_PWM_Channel_t>(c.channel), 100),
              VORN_PWM_Result_ChannelNotValid);
    EXPECT_TRUE(same_bytes(r, before));
    EXPECT_EQ(board.bus().access_count(), accesses);
  }
}

TEST_F(Pwm, OutputCompareIsSetUpOncePerRecordAndInitialisation) {
  VORN_PWM_TIM_t r{};
  ASSERT_EQ(VORN_PWM_InitTimer(TIM8, &r, 50.0), VORN_PWM_Result_Ok);
  EXPECT_GT(writes_to(&TIM8->CCMR1, [&] { VORN_PWM_SetChannel(&r, VORN_PWM_Channel_2, 3000); }), 0);
  EXPECT_EQ(r.CH_Init, 1u << 1);
  EXPECT_EQ(writes_to(&TIM8->CCMR1, [&] { VORN_PWM_SetChannel(&r, VORN_PWM_Channel_2, 4000); }), 0);
  EXPECT_EQ(writes_to(&TIM8->CCR2, [&] { VORN_PWM_SetChannel(&r, VORN_PWM_Channel_2, 5000); }), 1);
  ASSERT_EQ(VORN_PWM_InitTimer(TIM8, &r, 50.0), VORN_PWM_Result_Ok);
  EXPECT_EQ(r.CH_Init, 0u);
  EXPECT_EQ(r.CH_Periods[1], 5000u);
  EXPECT_GT(writes_to(&TIM8->CCMR1, [&] { VORN_PWM_SetChannel(&r, VORN_PWM_Channel_2, 3000); }), 0);
  // PWM mode 2, preloaded, active low, output on.
  EXPECT_EQ(TIM8->CCMR1 & (TIM_CCMR1_OC2M | TIM_CCMR1_OC2PE | TIM_CCMR1_CC2S), (7u << 12) | TIM_CCMR1_OC2PE);
  EXPECT_EQ(TIM8->CCER & (TIM_CCER_CC2E | TIM_CCER_CC2P), TIM_CCER_CC2E | TIM_CCER_CC2P);
}

TEST_F(Pwm, SettersOnANeverInitialisedRecordTouchNoHardware) {
  VORN_PWM_TIM_t r{};
  const uint64_t accesses = board.bus().access_count();
  EXPECT_EQ(VORN_PWM_SetChannelMicros(&r, VORN_PWM_Channel_1, 1500), VORN_PWM_Result_PulseTooHigh);
  EXPECT_EQ(VORN_PWM_SetChannelMicros(&r, VORN_PWM_Channel_1, 0), VORN_PWM_Result_PulseTooHigh);
  EXPECT_EQ(VORN_PWM_SetChannel(&r, VORN_PWM_Channel_1, 0), VORN_PWM_Result_PulseTooHigh);
  EXPECT_EQ(board.bus().access_count(), accesses);
}

TEST_F(Pwm, PercentOfThePeriod) {
  VORN_PWM_TIM_t r{};
  ASSERT_EQ(VORN_PWM_InitTimer(TIM4, &r, 50.0), VORN_PWM_Result_Ok);
  EXPECT_EQ(VORN_PWM_SetChannelPercent(&r, VORN_PWM_Channel_1, 50.0f), VORN_PWM_Result_Ok);
  EXPECT_EQ(TIM4->CCR1, 32307u);
  EXPECT_EQ(VORN_PWM_SetChannelPercent(&r, VORN_PWM_Channel_1, 100.0f), VORN_PWM_Result_Ok);
  EXPECT_EQ(TIM4->CCR1, 64614u);
  for (float bad : {100.5f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_EQ(VORN_PWM_SetChannelPercent(&r, VORN_PWM_Channel_1, bad), VORN_PWM_Result_PulseTooHigh);
  }
  EXPECT_EQ(TIM4->CCR1, 64614u);
}

TEST_F(Pwm, PinShowsThePulseFromTheStartOfEachPeriod) {
  VORN_PWM_TIM_t r{};
  ASSERT_EQ(VORN_PWM_InitTimer(TIM4, &r, 50.0), VORN_PWM_Result_Ok);
  ASSERT_EQ(VORN_PWM_InitChannel(&r, VORN_PWM_Channel_1, VORN_PWM_PinsPack_2), VORN_PWM_Result_Ok);
  sim::Servo meter(board.clock(), pin(kPortD, 12));
  ASSERT_EQ(VORN_PWM_SetChannelMicros(&r, VORN_PWM_Channel_1, 1400), VORN_PWM_Result_Ok);
  run_for(sim::ms(60));
  EXPECT_NEAR(meter.pulse_us(), 4522 * 26 / 84.0, 1e-3);  // ticks x prescaler / MHz
  EXPECT_NEAR(meter.period_us(), 64615 * 26 / 84.0, 1e-3);
}

}  // namespace
}  // namespace servo_test
