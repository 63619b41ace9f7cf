#include "vorn_stm32f4_pwm.h"

#include "stm32f4xx_tim.h"
#include "vorn_stm32f4_gpio.h"
#include "vorn_stm32f4_timer_properties.h"

namespace {

constexpr unsigned kChannels = 4;
constexpr double kMicrosPerSecond = 1000000.0;

// Timers with output-compare channels; the basic timers TIM6 and TIM7 have none.
struct PwmTimer {
  uint32_t base;
  uint8_t channels;
};
constexpr PwmTimer kPwmTimers[] = {
    {TIM1_BASE, 4}, {TIM2_BASE, 4}, {TIM3_BASE, 4},  {TIM4_BASE, 4},  {TIM5_BASE, 4},  {TIM8_BASE, 4},
    {TIM9_BASE, 2}, {TIM10_BASE, 1}, {TIM11_BASE, 1}, {TIM12_BASE, 2}, {TIM13_BASE, 1}, {TIM14_BASE, 1},
};

// Where each timer channel can come out, by pin pack, and the alternate function that selects
// the timer on that pin (RM0090 / datasheet alternate-function map).
struct PinEntry {
  uint32_t timer;
  uint8_t channel;  // 0 = channel 1
  uint8_t pack;     // 0 = pack 1
  uint32_t port;
  uint8_t pin;
  uint8_t af;
};
constexpr uint8_t AF_TIM1_2 = 1, AF_TIM3_5 = 2, AF_TIM8_11 = 3, AF_TIM12_14 = 9;

constexpr PinEntry kPins[] = {
    {TIM1_BASE, 0, 0, GPIOA_BASE, 8, AF_TIM1_2},    {TIM1_BASE, 0, 1, GPIOE_BASE, 9, AF_TIM1_2},
    {TIM1_BASE, 1, 0, GPIOA_BASE, 9, AF_TIM1_2},    {TIM1_BASE, 1, 1, GPIOE_BASE, 11, AF_TIM1_2},
    {TIM1_BASE, 2, 0, GPIOA_BASE, 10, AF_TIM1_2},   {TIM1_BASE, 2, 1, GPIOE_BASE, 13, AF_TIM1_2},
    {TIM1_BASE, 3, 0, GPIOA_BASE, 11, AF_TIM1_2},   {TIM1_BASE, 3, 1, GPIOE_BASE, 14, AF_TIM1_2},

    {TIM2_BASE, 0, 0, GPIOA_BASE, 0, AF_TIM1_2},    {TIM2_BASE, 0, 1, GPIOA_BASE, 5, AF_TIM1_2},
    {TIM2_BASE, 0, 2, GPIOA_BASE, 15, AF_TIM1_2},
    {TIM2_BASE, 1, 0, GPIOA_BASE, 1, AF_TIM1_2},    {TIM2_BASE, 1, 1, GPIOB_BASE, 3, AF_TIM1_2},
    {TIM2_BASE, 2, 0, GPIOA_BASE, 2, AF_TIM1_2},    {TIM2_BASE, 2, 1, GPIOB_BASE, 10, AF_TIM1_2},
    {TIM2_BASE, 3, 0, GPIOA_BASE, 3, AF_TIM1_2},    {TIM2_BASE, 3, 1, GPIOB_BASE, 11, AF_TIM1_2},

    {TIM3_BASE, 0, 0, GPIOA_BASE, 6, AF_TIM3_5},    {TIM3_BASE, 0, 1, GPIOB_BASE, 4, AF_TIM3_5},
    {TIM3_BASE, 0, 2, GPIOC_BASE, 6, AF_TIM3_5},
    {TIM3_BASE, 1, 0, GPIOA_BASE, 7, AF_TIM3_5},    {TIM3_BASE, 1, 1, GPIOB_BASE, 5, AF_TIM3_5},
    {TIM3_BASE, 1, 2, GPIOC_BASE, 7, AF_TIM3_5},
    {TIM3_BASE, 2, 0, GPIOB_BASE, 0, AF_TIM3_5},    {TIM3_BASE, 2, 1, GPIOC_BASE, 8, AF_TIM3_5},
    {TIM3_BASE, 3, 0, GPIOB_BASE, 1, AF_TIM3_5},    {TIM3_BASE, 3, 1, GPIOC_BASE, 9, AF_TIM3_5},

    {TIM4_BASE, 0, 0, GPIOB_BASE, 6, AF_TIM3_5},    {TIM4_BASE, 0, 1, GPIOD_BASE, 12, AF_TIM3_5},
    {TIM4_BASE, 1, 0, GPIOB_BASE, 7, AF_TIM3_5},    {TIM4_BASE, 1, 1, GPIOD_BASE, 13, AF_TIM3_5},
    {TIM4_BASE, 2, 0, GPIOB_BASE, 8, AF_TIM3_5},    {TIM4_BASE, 2, 1, GPIOD_BASE, 14, AF_TIM3_5},
    {TIM4_BASE, 3, 0, GPIOB_BASE, 9, AF_TIM3_5},    {TIM4_BASE, 3, 1, GPIOD_BASE, 15, AF_TIM3_5},

    {TIM5_BASE, 0, 0, GPIOA_BASE, 0, AF_TIM3_5},    {TIM5_BASE, 0, 1, GPIOH_BASE, 10, AF_TIM3_5},
    {TIM5_BASE, 1, 0, GPIOA_BASE, 1, AF_TIM3_5},    {TIM5_BASE, 1, 1, GPIOH_BASE, 11, AF_TIM3_5},
    {TIM5_BASE, 2, 0, GPIOA_BASE, 2, AF_TIM3_5},    {TIM5_BASE, 2, 1, GPIOH_BASE, 12, AF_TIM3_5},
    {TIM5_BASE, 3, 0, GPIOA_BASE, 3, AF_TIM3_5},    {TIM5_BASE, 3, 1, GPIOI_BASE, 0, AF_TIM3_5},

    {TIM8_BASE, 0, 0, GPIOC_BASE, 6, AF_TIM8_11},   {TIM8_BASE, 0, 1, GPIOI_BASE, 5, AF_TIM8_11},
    {TIM8_BASE, 1, 0, GPIOC_BASE, 7, AF_TIM8_11},   {TIM8_BASE, 1, 1, GPIOI_BASE, 6, AF_TIM8_11},
    {TIM8_BASE, 2, 0, GPIOC_BASE, 8, AF_TIM8_11},   {TIM8_BASE, 2, 1, GPIOI_BASE, 7, AF_TIM8_11},
    {TIM8_BASE, 3, 0, GPIOC_BASE, 9, AF_TIM8_11},   {TIM8_BASE, 3, 1, GPIOI_BASE, 2, AF_TIM8_11},

    {TIM9_BASE, 0, 0, GPIOA_BASE, 2, AF_TIM8_11},   {TIM9_BASE, 0, 1, GPIOE_BASE, 5, AF_TIM8_11},
    {TIM9_BASE, 1, 0, GPIOA_BASE, 3, AF_TIM8_11},   {TIM9_BASE, 1, 1, GPIOE_BASE, 6, AF_TIM8_11},
    {TIM10_BASE, 0, 0, GPIOB_BASE, 8, AF_TIM8_11},  {TIM10_BASE, 0, 1, GPIOF_BASE, 6, AF_TIM8_11},
    {TIM11_BASE, 0, 0, GPIOB_BASE, 9, AF_TIM8_11},  {TIM11_BASE, 0, 1, GPIOF_BASE, 7, AF_TIM8_11},

    {TIM12_BASE, 0, 0, GPIOB_BASE, 14, AF_TIM12_14}, {TIM12_BASE, 0, 1, GPIOH_BASE, 6, AF_TIM12_14},
    {TIM12_BASE, 1, 0, GPIOB_BASE, 15, AF_TIM12_14}, {TIM12_BASE, 1, 1, GPIOH_BASE, 9, AF_TIM12_14},
    {TIM13_BASE, 0, 0, GPIOA_BASE, 6, AF_TIM12_14},  {TIM13_BASE, 0, 1, GPIOF_BASE, 8, AF_TIM12_14},
    {TIM14_BASE, 0, 0, GPIOA_BASE, 7, AF_TIM12_14},  {TIM14_BASE, 0, 1, GPIOF_BASE, 9, AF_TIM12_14},
};
static_assert(sizeof(kPins) / sizeof(kPins[0]) == 67);

constexpr const PwmTimer* find_pwm_timer(uintptr_t base) {
  for (const PwmTimer& t : kPwmTimers) {
    if (t.base == base) return &t;
  }
  return nullptr;
}

// Every entry names a channel its timer has, and each timer uses one alternate function.
constexpr bool pin_table_consistent() {
  for (const PinEntry& e : kPins) {
    const PwmTimer* t = find_pwm_timer(e.timer);
    if (t == nullptr || e.channel >= t->channels || e.pack > VORN_PWM_PinsPack_3 || e.pin > 15) return false;
    for (const PinEntry& other : kPins) {
      if (other.timer == e.timer && other.af != e.af) return false;
      if (&other != &e && other.timer == e.timer && other.channel == e.channel && other.pack == e.pack) return false;
    }
  }
  return true;
}
static_assert(pin_table_consistent());

const PwmTimer* pwm_timer(const TIM_TypeDef* TIMx) {
  return find_pwm_timer(reinterpret_cast<uintptr_t>(TIMx));
}

const PinEntry* find_pin(uint32_t timer, VORN_PWM_Channel_t channel, VORN_PWM_PinsPack_t pack) {
  for (const PinEntry& e : kPins) {
    if (e.timer == timer && e.channel == channel && e.pack == pack) return &e;
  }
  return nullptr;
}

VORN_PWM_Result_t init_pins(uint32_t timer, VORN_PWM_Channel_t Channel, VORN_PWM_PinsPack_t PinsPack) {
  const PwmTimer* t = find_pwm_timer(timer);
  if (t == nullptr) return VORN_PWM_Result_TimerNotValid;
  if (Channel >= t->channels) return VORN_PWM_Result_ChannelNotValid;
  const PinEntry* e = find_pin(timer, Channel, PinsPack);
  if (e == nullptr) return VORN_PWM_Result_PinNotValid;
  VORN_GPIO_InitAlternate(reinterpret_cast<GPIO_TypeDef*>(static_cast<uintptr_t>(e->port)),
                          static_cast<uint16_t>(1u << e->pin), VORN_GPIO_OType_PP, VORN_GPIO_PuPd_NOPULL,
                          VORN_GPIO_Speed_High, e->af);
  return VORN_PWM_Result_Ok;
}

bool is_advanced(const TIM_TypeDef* TIMx) { return TIMx == TIM1 || TIMx == TIM8; }

using OcInit = void (*)(TIM_TypeDef*, TIM_OCInitTypeDef*);
using OcPreload = void (*)(TIM_TypeDef*, uint16_t);
using OcCompare = void (*)(TIM_TypeDef*, uint32_t);
struct ChannelOps {
  OcInit init;
  OcPreload preload;
  OcCompare compare;
};
constexpr ChannelOps kChannelOps[kChannels] = {
    {TIM_OC1Init, TIM_OC1PreloadConfig, TIM_SetCompare1},
    {TIM_OC2Init, TIM_OC2PreloadConfig, TIM_SetCompare2},
    {TIM_OC3Init, TIM_OC3PreloadConfig, TIM_SetCompare3},
    {TIM_OC4Init, TIM_OC4PreloadConfig, TIM_SetCompare4},
};

}  // namespace

VORN_PWM_Result_t VORN_PWM_InitTimer(TIM_TypeDef* TIMx, VORN_PWM_TIM_t* TIM_Data, double PWMFrequency) {
  // Only timers with compare outputs: not the basic timers, not an unrelated pointer.
  if (pwm_timer(TIMx) == nullptr) return VORN_PWM_Result_TimerNotValid;
  TIM_Data->TIM = TIMx;

  VORN_TIMER_PROPERTIES_t Timer_Data;
  if (VORN_TIMER_PROPERTIES_GetTimerProperties(TIMx, &Timer_Data) != VORN_TIMER_PROPERTIES_Result_Ok) {
    return VORN_PWM_Result_TimerNotValid;
  }
  if (static_cast<double>(Timer_Data.TimerFrequency) < PWMFrequency) return VORN_PWM_Result_FrequencyTooHigh;
  if (PWMFrequency == 0.0) return VORN_PWM_Result_FrequencyTooLow;
  VORN_TIMER_PROPERTIES_GenerateDataForWorkingFrequency(&Timer_Data, PWMFrequency);
  // No division factor reaches the frequency (too low, negative or not a number).
  if (Timer_Data.Period == 0) return VORN_PWM_Result_FrequencyTooLow;

  TIM_Data->Frequency = static_cast<uint32_t>(PWMFrequency);
  TIM_Data->Micros = static_cast<uint32_t>(kMicrosPerSecond / PWMFrequency);
  TIM_Data->Period = Timer_Data.Period;
  TIM_Data->Prescaler = Timer_Data.Prescaler;

  VORN_TIMER_PROPERTIES_EnableClock(TIMx);
  TIM_TimeBaseInitTypeDef TIM_BaseStruct;
  TIM_BaseStruct.TIM_Prescaler = static_cast<uint16_t>(TIM_Data->Prescaler - 1);
  TIM_BaseStruct.TIM_CounterMode = TIM_CounterMode_Up;
  TIM_BaseStruct.TIM_Period = TIM_Data->Period - 1;
  TIM_BaseStruct.TIM_ClockDivision = TIM_CKD_DIV1;
  TIM_BaseStruct.TIM_RepetitionCounter = 0;
  TIM_TimeBaseInit(TIMx, &TIM_BaseStruct);
  TIM_ARRPreloadConfig(TIMx, ENABLE);
  if (is_advanced(TIMx)) TIM_CtrlPWMOutputs(TIMx, ENABLE);
  TIMx->CR1 |= TIM_CR1_CEN;

  TIM_Data->CH_Init = 0;
  return VORN_PWM_Result_Ok;
}

VORN_PWM_Result_t VORN_PWM_InitChannel(VORN_PWM_TIM_t* TIM_Data, VORN_PWM_Channel_t Channel,
                                       VORN_PWM_PinsPack_t PinsPack) {
  struct Route {
    TIM_TypeDef* timer;
    VORN_PWM_Result_t (*init_pins)(VORN_PWM_Channel_t, VORN_PWM_PinsPack_t);
  };
  const Route routes[] = {
      {TIM1, VORN_PWM_INT_InitTIM1Pins},   {TIM2, VORN_PWM_INT_InitTIM2Pins},   {TIM3, VORN_PWM_INT_InitTIM3Pins},
      {TIM4, VORN_PWM_INT_InitTIM4Pins},   {TIM5, VORN_PWM_INT_InitTIM5Pins},   {TIM8, VORN_PWM_INT_InitTIM8Pins},
      {TIM9, VORN_PWM_INT_InitTIM9Pins},   {TIM10, VORN_PWM_INT_InitTIM10Pins}, {TIM11, VORN_PWM_INT_InitTIM11Pins},
      {TIM12, VORN_PWM_INT_InitTIM12Pins}, {TIM13, VORN_PWM_INT_InitTIM13Pins}, {TIM14, VORN_PWM_INT_InitTIM14Pins},
  };
  for (const Route& r : routes) {
    if (TIM_Data->TIM == r.timer) return r.init_pins(Channel, PinsPack);
  }
  return VORN_PWM_Result_TimerNotValid;
}

VORN_PWM_Result_t VORN_PWM_SetChannel(VORN_PWM_TIM_t* TIM_Data, VORN_PWM_Channel_t Channel, uint32_t Pulse) {
  if (Pulse >= TIM_Data->Period) return VORN_PWM_Result_PulseTooHigh;
  const PwmTimer* t = pwm_timer(TIM_Data->TIM);
  if (t == nullptr) return VORN_PWM_Result_TimerNotValid;
  // A channel the timer lacks has no compare register to hold the pulse.
  if (Channel >= t->channels) return VORN_PWM_Result_ChannelNotValid;

  TIM_Data->CH_Periods[Channel] = Pulse;
  const uint8_t bit = static_cast<uint8_t>(1u << Channel);
  if ((TIM_Data->CH_Init & bit) == 0) {
    TIM_Data->CH_Init = static_cast<uint8_t>(TIM_Data->CH_Init | bit);
    TIM_OCInitTypeDef TIM_OCStruct;
    TIM_OCStruct.TIM_OCMode = TIM_OCMode_PWM2;
    TIM_OCStruct.TIM_OutputState = TIM_OutputState_Enable;
    TIM_OCStruct.TIM_OutputNState = TIM_OutputNState_Disable;
    // The counter is already running: enabled with the pulse itself, the output would rise at
    // once and give a truncated first pulse whenever the counter stood below it. Enabled with
    // none, the pulse goes through the preload register below and the first one is whole.
    TIM_OCStruct.TIM_Pulse = 0;
    // PWM mode 2 is active after the compare; active low turns that into high for the first
    // Pulse ticks of the period.
    TIM_OCStruct.TIM_OCPolarity = TIM_OCPolarity_Low;
    TIM_OCStruct.TIM_OCNPolarity = 0;
    TIM_OCStruct.TIM_OCIdleState = 0;
    TIM_OCStruct.TIM_OCNIdleState = 0;
    kChannelOps[Channel].init(TIM_Data->TIM, &TIM_OCStruct);
    kChannelOps[Channel].preload(TIM_Data->TIM, TIM_OCPreload_Enable);
  }
  kChannelOps[Channel].compare(TIM_Data->TIM, Pulse);
  return VORN_PWM_Result_Ok;
}

VORN_PWM_Result_t VORN_PWM_SetChannelMicros(VORN_PWM_TIM_t* TIM_Data, VORN_PWM_Channel_t Channel, uint32_t micros) {
  if (micros > TIM_Data->Micros) return VORN_PWM_Result_PulseTooHigh;
  // Period - 1: a pulse of the whole frame is the largest compare value that still ends.
  const uint32_t pulse =
      TIM_Data->Micros == 0
          ? 0
          : static_cast<uint32_t>(static_cast<uint64_t>(micros) * (TIM_Data->Period - 1) / TIM_Data->Micros);
  return VORN_PWM_SetChannel(TIM_Data, Channel, pulse);
}

VORN_PWM_Result_t VORN_PWM_SetChannelPercent(VORN_PWM_TIM_t* TIM_Data, VORN_PWM_Channel_t Channel, float percent) {
  if (!(percent >= 0.0f)) return VORN_PWM_Result_PulseTooHigh;  // negative or not a number
  if (percent > 100.0f) return VORN_PWM_Result_PulseTooHigh;
  if (TIM_Data->Period == 0) return VORN_PWM_Result_PulseTooHigh;
  // Double keeps every tick of a 32-bit period exact.
  const double ticks = static_cast<double>(TIM_Data->Period - 1) * static_cast<double>(percent) / 100.0;
  return VORN_PWM_SetChannel(TIM_Data, Channel, static_cast<uint32_t>(ticks));
}

VORN_PWM_Result_t VORN_PWM_INT_InitTIM1Pins(VORN_PWM_Channel_t Channel, VORN_PWM_PinsPack_t PinsPack) {
  return init_pins(TIM1_BASE, Channel, PinsPack);
}
VORN_PWM_Result_t VORN_PWM_INT_InitTIM2Pins(VORN_PWM_Channel_t Channel, VORN_PWM_PinsPack_t PinsPack) {
  return init_pins(TIM2_BASE, Channel, PinsPack);
}
VORN_PWM_Result_t VORN_PWM_INT_InitTIM3Pins(VORN_PWM_Channel_t Channel, VORN_PWM_PinsPack_t PinsPack) {
  return init_pins(TIM3_BASE, Channel, PinsPack);
}
VORN_PWM_Result_t VORN_PWM_INT_InitTIM4Pins(VORN_PWM_Channel_t Channel, VORN_PWM_PinsPack_t PinsPack) {
  return init_pins(TIM4_BASE, Channel, PinsPack);
}
VORN_PWM_Result_t VORN_PWM_INT_InitTIM5Pins(VORN_PWM_Channel_t Channel, VORN_PWM_PinsPack_t PinsPack) {
  return init_pins(TIM5_BASE, Channel, PinsPack);
}
VORN_PWM_Result_t VORN_PWM_INT_InitTIM8Pins(VORN_PWM_Channel_t Channel, VORN_PWM_PinsPack_t PinsPack) {
  return init_pins(TIM8_BASE, Channel, PinsPack);
}
VORN_PWM_Result_t VORN_PWM_INT_InitTIM9Pins(VORN_PWM_Channel_t Channel, VORN_PWM_PinsPack_t PinsPack) {
  return init_pins(TIM9_BASE, Channel, PinsPack);
}
VORN_PWM_Result_t VORN_PWM_INT_InitTIM10Pins(VORN_PWM_Channel_t Channel, VORN_PWM_PinsPack_t PinsPack) {
  return init_pins(TIM10_BASE, Channel, PinsPack);
}
VORN_PWM_Result_t VORN_PWM_INT_InitTIM11Pins(VORN_PWM_Channel_t Channel, VORN_PWM_PinsPack_t PinsPack) {
  return init_pins(TIM11_BASE, Channel, PinsPack);
}
VORN_PWM_Result_t VORN_PWM_INT_InitTIM12Pins(VORN_PWM_Channel_t Channel, VORN_PWM_PinsPack_t PinsPack) {
  return init_pins(TIM12_BASE, Channel, PinsPack);
}
VORN_PWM_Result_t VORN_PWM_INT_InitTIM13Pins(VORN_PWM_Channel_t Channel, VORN_PWM_PinsPack_t PinsPack) {
  return init_pins(TIM13_BASE, Channel, PinsPack);
}
VORN_PWM_Result_t VORN_PWM_INT_InitTIM14Pins(VORN_PWM_Channel_t Channel, VORN_PWM_PinsPack_t PinsPack) {
  return init_pins(TIM14_BASE, Channel, PinsPack);
}
