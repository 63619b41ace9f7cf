// Timer clocks and limits, the prescaler/period search and the clock gates.
#include <cmath>
#include <limits>

#include "board_fixture.h"
#include "vorn_stm32f4_timer_properties.h"

namespace servo_test {
namespace {

using Props = VORN_TIMER_PROPERTIES_t;

class TimerProperties : public ServoBoard {};

TEST_F(TimerProperties, EveryTimerReportsItsClockAndCounterWidth) {
  struct Case {
    TIM_TypeDef* tim;
    uint32_t hz;
    uint32_t max_period;
  };
  const Case cases[] = {
      {TIM1, 168'000'000, 0xFFFF},  {TIM2, 84'000'000, 0xFFFFFFFF}, {TIM3, 84'000'000, 0xFFFF},
      {TIM4, 84'000'000, 0xFFFF},   {TIM5, 84'000'000, 0xFFFFFFFF}, {TIM6, 84'000'000, 0xFFFF},
      {TIM7, 84'000'000, 0xFFFF},   {TIM8, 168'000'000, 0xFFFF},    {TIM9, 168'000'000, 0xFFFF},
      {TIM10, 168'000'000, 0xFFFF}, {TIM11, 168'000'000, 0xFFFF},   {TIM12, 84'000'000, 0xFFFF},
      {TIM13, 84'000'000, 0xFFFF},  {TIM14, 84'000'000, 0xFFFF},
  };
  for (const Case& c : cases) {
    Props p{};
    EXPECT_EQ(VORN_TIMER_PROPERTIES_GetTimerProperties(c.tim, &p), VORN_TIMER_PROPERTIES_Result_Ok);
    EXPECT_EQ(p.TimerFrequency, c.hz) << c.tim;
    EXPECT_EQ(p.MaxPeriod, c.max_period) << c.tim;
    EXPECT_EQ(p.MaxPrescaler, 0xFFFFu);
  }
}

TEST_F(TimerProperties, APointerThatIsNoTimerIsRefusedWithOnlyMaxPrescalerWritten) {
  for (TIM_TypeDef* not_timer : {reinterpret_cast<TIM_TypeDef*>(GPIOA), static_cast<TIM_TypeDef*>(nullptr),
                                 reinterpret_cast<TIM_TypeDef*>(TIM4_BASE + 4)}) {
    Props p{111, 222, 333, 444, 555, 666};
    EXPECT_EQ(VORN_TIMER_PROPERTIES_GetTimerProperties(not_timer, &p), VORN_TIMER_PROPERTIES_Result_TimerNotValid);
    const Props expected{111, 222, 0xFFFF, 444, 555, 666};
    EXPECT_TRUE(same_bytes(p, expected));
  }
}

struct SearchCase {
  const char* what;
  TIM_TypeDef* tim;
  double hz;
  VORN_TIMER_PROPERTIES_Result_t result;
  uint32_t prescaler, period, frequency, max_period_after;
};

TEST_F(TimerProperties, SearchFindsTheSmallestFittingDivision) {
  constexpr auto Ok = VORN_TIMER_PROPERTIES_Result_Ok;
  constexpr auto High = VORN_TIMER_PROPERTIES_Result_FrequencyTooHigh;
  constexpr auto Low = VORN_TIMER_PROPERTIES_Result_FrequencyTooLow;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const SearchCase cases[] = {
      {"50 Hz TIM4", TIM4, 50, Ok, 26, 64615, 50, 65536},
      {"50 Hz TIM5", TIM5, 50, Ok, 1, 1680000, 50, 0xFFFFFFFF},
      {"50 Hz TIM8", TIM8, 50, Ok, 52, 64615, 50, 65536},
      {"1 kHz TIM8", TIM8, 1000, Ok, 3, 56000, 1000, 65536},
      {"1 kHz TIM4", TIM4, 1000, Ok, 2, 42000, 1000, 65536},
      {"1 kHz TIM5", TIM5, 1000, Ok, 1, 84000, 1000, 0xFFFFFFFF},
      {"1.5 Hz TIM4", TIM4, 1.5, Ok, 855, 65496, 1, 65536},
      {"lowest reachable on 16 bits", TIM4, 0.0196, Ok, 65370, 65510, 0, 65536},
      {"just below it", TIM4, 0.019, Low, 0, 0, 0, 65536},
      {"the timer clock itself", TIM4, 84e6, Ok, 1, 1, 84000000, 65536},
      {"above the timer clock", TIM4, 84000001, High, 0, 0, 0, 0xFFFF},
      {"zero", TIM4, 0.0, Low, 0, 0, 0, 0xFFFF},
      // Cases without a sensible period all end as too low, with nothing left to program.
      {"negative", TIM4, -50, Low, 0, 0, 0, 0xFFFF},
      {"not a number", TIM8, nan, Low, 0, 0, 0, 0xFFFF},
      {"minus infinity", TIM5, -inf, Low, 0, 0, 0, 0xFFFFFFFF},
      {"plus infinity", TIM5, inf, High, 0, 0, 0, 0xFFFFFFFF},
      {"32-bit period still fits", TIM5, 0.0196, Ok, 1, 4285714285u, 0, 0xFFFFFFFF},
      {"32-bit period overflows", TIM5, 0.0195, Low, 0, 0, 0, 0xFFFFFFFF},
      {"32-bit timer far too low", TIM2, 1e-6, Low, 0, 0, 0, 0xFFFFFFFF},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.what);
    Props p{};
    ASSERT_EQ(VORN_TIMER_PROPERTIES_GetTimerProperties(c.tim, &p), VORN_TIMER_PROPERTIES_Result_Ok);
    p.Prescaler = p.Period = p.Frequency = 77;  // must not survive a failure
    EXPECT_EQ(VORN_TIMER_PROPERTIES_GenerateDataForWorkingFrequency(&p, c.hz), c.result);
    EXPECT_EQ(p.Prescaler, c.prescaler);
    EXPECT_EQ(p.Period, c.period);
    EXPECT_EQ(p.Frequency, c.frequency);
    EXPECT_EQ(p.MaxPeriod, c.max_period_after);
  }
}

TEST_F(TimerProperties, TheReachedFrequencyIsCloseToTheRequestOnTheServoTimers) {
  for (TIM_TypeDef* tim : {TIM4, TIM5, TIM8}) {
    Props p{};
    VORN_TIMER_PROPERTIES_GetTimerProperties(tim, &p);
    ASSERT_EQ(VORN_TIMER_PROPERTIES_GenerateDataForWorkingFrequency(&p, 50.0), VORN_TIMER_PROPERTIES_Result_Ok);
    const double reached = static_cast<double>(p.TimerFrequency) / (static_cast<double>(p.Prescaler) * p.Period);
    EXPECT_NEAR(reached, 50.0, 0.001) << tim;
    EXPECT_LE(p.Period, p.MaxPeriod);
  }
}

TEST_F(TimerProperties, ASecondSearchOnTheSameRecordKeeps65536) {
  Props p{};
  VORN_TIMER_PROPERTIES_GetTimerProperties(TIM4, &p);
  VORN_TIMER_PROPERTIES_GenerateDataForWorkingFrequency(&p, 50.0);
  EXPECT_EQ(VORN_TIMER_PROPERTIES_GenerateDataForWorkingFrequency(&p, 1.5), VORN_TIMER_PROPERTIES_Result_Ok);
  EXPECT_EQ(p.MaxPeriod, 65536u);
  EXPECT_EQ(p.Prescaler, 855u);
  EXPECT_EQ(p.Period, 65496u);
}

TEST_F(TimerProperties, EnableClockSetsExactlyTheTimersBit) {
  struct Case {
    TIM_TypeDef* tim;
    bool apb2;
    uint32_t bit;
  };
  const Case cases[] = {
      {TIM1, true, 1u << 0},   {TIM2, false, 1u << 0},  {TIM3, false, 1u << 1},   {TIM4, false, 1u << 2},
      {TIM5, false, 1u << 3},  {TIM6, false, 1u << 4},  {TIM7, false, 1u << 5},   {TIM8, true, 1u << 1},
      {TIM9, true, 1u << 16},  {TIM10, true, 1u << 17}, {TIM11, true, 1u << 18}, {TIM12, false, 1u << 6},
      {TIM13, false, 1u << 7}, {TIM14, false, 1u << 8},
  };
  for (const Case& c : cases) {
    const uint32_t apb1 = board.rcc().apb1enr(), apb2 = board.rcc().apb2enr();
    EXPECT_EQ(VORN_TIMER_PROPERTIES_EnableClock(c.tim), VORN_TIMER_PROPERTIES_Result_Ok);
    EXPECT_EQ(board.rcc().apb1enr(), c.apb2 ? apb1 : apb1 | c.bit) << c.tim;
    EXPECT_EQ(board.rcc().apb2enr(), c.apb2 ? apb2 | c.bit : apb2) << c.tim;
    EXPECT_NE(c.apb2 ? apb2 & c.bit : apb1 & c.bit, c.bit) << "bit was already set";
  }
  EXPECT_EQ(VORN_TIMER_PROPERTIES_DisableClock(TIM4), VORN_TIMER_PROPERTIES_Result_Ok);
  EXPECT_EQ(board.rcc().apb1enr() & RCC_APB1ENR_TIM4EN, 0u);
}

TEST_F(TimerProperties, EnableClockOnANonTimerChangesNoClockAndSaysSo) {
  const uint32_t apb1 = board.rcc().apb1enr(), apb2 = board.rcc().apb2enr(), ahb1 = board.rcc().ahb1enr();
  EXPECT_EQ(VORN_TIMER_PROPERTIES_EnableClock(reinterpret_cast<TIM_TypeDef*>(GPIOD)),
            VORN_TIMER_PROPERTIES_Result_TimerNotValid);
  EXPECT_EQ(VORN_TIMER_PROPERTIES_EnableClock(nullptr), VORN_TIMER_PROPERTIES_Result_TimerNotValid);
  EXPECT_EQ(board.rcc().apb1enr(), apb1);
  EXPECT_EQ(board.rcc().apb2enr(), apb2);
  EXPECT_EQ(board.rcc().ahb1enr(), ahb1);
}

}  // namespace
}  // namespace servo_test
