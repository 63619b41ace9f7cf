#include "vorn_stm32f4_timer_properties.h"

#include "stm32f4xx_rcc.h"

namespace {

// Which bus clock field stands for the timer's kernel clock. The timers run at twice their bus
// clock; with APB1 at HCLK/4 and APB2 at HCLK/2 that is PCLK2 for the APB1 timers and HCLK for
// the APB2 timers.
enum class TimerClock : uint8_t { Pclk2, Hclk };
enum class EnableBus : uint8_t { Apb1, Apb2 };

struct TimerRecord {
  uint32_t base;
  TimerClock clock;
  uint32_t max_period;
  EnableBus bus;
  uint32_t enable_mask;
};

constexpr uint32_t kCounter16 = 0xFFFFu;
constexpr uint32_t kCounter32 = 0xFFFFFFFFu;
constexpr uint32_t kMaxPrescaler = 0xFFFFu;
constexpr uint32_t kLargest16BitPeriod = 0x10000u;  // ARR 0xFFFF counts 65536 ticks
constexpr double kPeriodLimit = 4294967296.0;       // 2^32: the first period that does not fit

constexpr TimerRecord kTimers[] = {
    {TIM1_BASE, TimerClock::Hclk, kCounter16, EnableBus::Apb2, RCC_APB2ENR_TIM1EN},
    {TIM2_BASE, TimerClock::Pclk2, kCounter32, EnableBus::Apb1, RCC_APB1ENR_TIM2EN},
    {TIM3_BASE, TimerClock::Pclk2, kCounter16, EnableBus::Apb1, RCC_APB1ENR_TIM3EN},
    {TIM4_BASE, TimerClock::Pclk2, kCounter16, EnableBus::Apb1, RCC_APB1ENR_TIM4EN},
    {TIM5_BASE, TimerClock::Pclk2, kCounter32, EnableBus::Apb1, RCC_APB1ENR_TIM5EN},
    {TIM6_BASE, TimerClock::Pclk2, kCounter16, EnableBus::Apb1, RCC_APB1ENR_TIM6EN},
    {TIM7_BASE, TimerClock::Pclk2, kCounter16, EnableBus::Apb1, RCC_APB1ENR_TIM7EN},
    {TIM8_BASE, TimerClock::Hclk, kCounter16, EnableBus::Apb2, RCC_APB2ENR_TIM8EN},
    {TIM9_BASE, TimerClock::Hclk, kCounter16, EnableBus::Apb2, RCC_APB2ENR_TIM9EN},
    {TIM10_BASE, TimerClock::Hclk, kCounter16, EnableBus::Apb2, RCC_APB2ENR_TIM10EN},
    {TIM11_BASE, TimerClock::Hclk, kCounter16, EnableBus::Apb2, RCC_APB2ENR_TIM11EN},
    {TIM12_BASE, TimerClock::Pclk2, kCounter16, EnableBus::Apb1, RCC_APB1ENR_TIM12EN},
    {TIM13_BASE, TimerClock::Pclk2, kCounter16, EnableBus::Apb1, RCC_APB1ENR_TIM13EN},
    {TIM14_BASE, TimerClock::Pclk2, kCounter16, EnableBus::Apb1, RCC_APB1ENR_TIM14EN},
};
static_assert(sizeof(kTimers) / sizeof(kTimers[0]) == 14);

const TimerRecord* find_timer(const TIM_TypeDef* TIMx) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(TIMx);
  for (const TimerRecord& t : kTimers) {
    if (t.base == address) return &t;
  }
  return nullptr;
}

VORN_TIMER_PROPERTIES_Result_t fail(VORN_TIMER_PROPERTIES_t* data, VORN_TIMER_PROPERTIES_Result_t result) {
  data->Prescaler = 0;
  data->Period = 0;
  data->Frequency = 0;
  return result;
}

VORN_TIMER_PROPERTIES_Result_t set_clock(TIM_TypeDef* TIMx, FunctionalState state) {
  const TimerRecord* t = find_timer(TIMx);
  if (t == nullptr) return VORN_TIMER_PROPERTIES_Result_TimerNotValid;
  if (t->bus == EnableBus::Apb1) {
    RCC_APB1PeriphClockCmd(t->enable_mask, state);
  } else {
    RCC_APB2PeriphClockCmd(t->enable_mask, state);
  }
  return VORN_TIMER_PROPERTIES_Result_Ok;
}

}  // namespace

VORN_TIMER_PROPERTIES_Result_t VORN_TIMER_PROPERTIES_GetTimerProperties(TIM_TypeDef* TIMx,
                                                                        VORN_TIMER_PROPERTIES_t* Timer_Data) {
  RCC_ClocksTypeDef RCC_ClocksStruct;
  RCC_GetClocksFreq(&RCC_ClocksStruct);
  Timer_Data->MaxPrescaler = kMaxPrescaler;
  const TimerRecord* t = find_timer(TIMx);
  if (t == nullptr) return VORN_TIMER_PROPERTIES_Result_TimerNotValid;
  Timer_Data->TimerFrequency =
      t->clock == TimerClock::Hclk ? RCC_ClocksStruct.HCLK_Frequency : RCC_ClocksStruct.PCLK2_Frequency;
  Timer_Data->MaxPeriod = t->max_period;
  return VORN_TIMER_PROPERTIES_Result_Ok;
}

VORN_TIMER_PROPERTIES_Result_t VORN_TIMER_PROPERTIES_GenerateDataForWorkingFrequency(
    VORN_TIMER_PROPERTIES_t* Timer_Data, double frequency) {
  if (static_cast<double>(Timer_Data->TimerFrequency) < frequency) {
    return fail(Timer_Data, VORN_TIMER_PROPERTIES_Result_FrequencyTooHigh);
  }
  // Zero, negative and not-a-number frequencies have no period.
  if (!(frequency > 0.0)) return fail(Timer_Data, VORN_TIMER_PROPERTIES_Result_FrequencyTooLow);
  if (Timer_Data->MaxPeriod < kLargest16BitPeriod) Timer_Data->MaxPeriod += 1;

  // Smallest division factor first: the longest period gives the finest pulse resolution.
  Timer_Data->Prescaler = 0;
  for (;;) {
    const uint32_t ticks = Timer_Data->TimerFrequency / (Timer_Data->Prescaler + 1);
    const double period = static_cast<double>(ticks) / frequency;
    Timer_Data->Prescaler += 1;
    if (period >= kPeriodLimit) {
      // Beyond any counter: a 32-bit timer is only ever run undivided, so it cannot go lower.
      if (Timer_Data->MaxPeriod == kCounter32) return fail(Timer_Data, VORN_TIMER_PROPERTIES_Result_FrequencyTooLow);
      Timer_Data->Period = kCounter32;
    } else {
      Timer_Data->Period = static_cast<uint32_t>(period);
    }
    if (Timer_Data->Period <= Timer_Data->MaxPeriod) break;
    if (Timer_Data->Prescaler > Timer_Data->MaxPrescaler + 1) break;
  }
  if (Timer_Data->Prescaler > Timer_Data->MaxPrescaler + 1) {
    return fail(Timer_Data, VORN_TIMER_PROPERTIES_Result_FrequencyTooLow);
  }
  Timer_Data->Frequency = static_cast<uint32_t>(frequency);
  return VORN_TIMER_PROPERTIES_Result_Ok;
}

VORN_TIMER_PROPERTIES_Result_t VORN_TIMER_PROPERTIES_EnableClock(TIM_TypeDef* TIMx) {
  return set_clock(TIMx, ENABLE);
}

VORN_TIMER_PROPERTIES_Result_t VORN_TIMER_PROPERTIES_DisableClock(TIM_TypeDef* TIMx) {
  return set_clock(TIMx, DISABLE);
}
