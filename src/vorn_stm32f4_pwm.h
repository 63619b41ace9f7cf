// PWM on the general-purpose and advanced timers: a timer's frequency, the pin of each channel
// (by pin pack) and each channel's pulse in timer ticks or microseconds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32f4xx.h"

extern "C" {

typedef enum {
  VORN_PWM_Result_Ok = 0,
  VORN_PWM_Result_FrequencyTooHigh = 1,
  VORN_PWM_Result_FrequencyTooLow = 2,
  VORN_PWM_Result_PulseTooHigh = 3,
  VORN_PWM_Result_TimerNotValid = 4,
  VORN_PWM_Result_ChannelNotValid = 5,
  VORN_PWM_Result_PinNotValid = 6,
} VORN_PWM_Result_t;

typedef enum : uint8_t {
  VORN_PWM_Channel_1 = 0x00,
  VORN_PWM_Channel_2 = 0x01,
  VORN_PWM_Channel_3 = 0x02,
  VORN_PWM_Channel_4 = 0x03,
} VORN_PWM_Channel_t;

typedef enum : uint8_t {
  VORN_PWM_PinsPack_1 = 0x00,
  VORN_PWM_PinsPack_2 = 0x01,
  VORN_PWM_PinsPack_3 = 0x02,
} VORN_PWM_PinsPack_t;

// One user's view of one timer; several records may describe the same timer.
typedef struct {
  TIM_TypeDef* TIM;
  uint32_t Period;         // ticks per PWM period (ARR holds Period - 1)
  uint32_t Prescaler;      // timer clock division (PSC holds Prescaler - 1)
  uint32_t Frequency;      // requested PWM frequency, whole Hz
  uint32_t Micros;         // one period in microseconds, truncated
  uint32_t CH_Periods[4];  // last pulse per channel, ticks
  uint8_t CH_Init;         // bit n: channel n+1's output compare set up through this record
} VORN_PWM_TIM_t;
#if !defined(QUILMOR_HOST)
static_assert(offsetof(VORN_PWM_TIM_t, Micros) == 16 && offsetof(VORN_PWM_TIM_t, CH_Periods) == 20 &&
              offsetof(VORN_PWM_TIM_t, CH_Init) == 36 && sizeof(VORN_PWM_TIM_t) == 40);
#endif

// Programs the timer's time base for the frequency and starts it; no channel drives a pin yet.
VORN_PWM_Result_t VORN_PWM_InitTimer(TIM_TypeDef* TIMx, VORN_PWM_TIM_t* TIM_Data, double PWMFrequency);
// Routes the channel to the pin of the pack (alternate function of the record's timer).
VORN_PWM_Result_t VORN_PWM_InitChannel(VORN_PWM_TIM_t* TIM_Data, VORN_PWM_Channel_t Channel,
                                       VORN_PWM_PinsPack_t PinsPack);
// Pulse in ticks: high for the first Pulse ticks of each period, from the next period on.
VORN_PWM_Result_t VORN_PWM_SetChannel(VORN_PWM_TIM_t* TIM_Data, VORN_PWM_Channel_t Channel, uint32_t Pulse);
// Pulse in microseconds, up to the whole period.
VORN_PWM_Result_t VORN_PWM_SetChannelMicros(VORN_PWM_TIM_t* TIM_Data, VORN_PWM_Channel_t Channel, uint32_t micros);
// Pulse as a share of the period, 0 to 100 percent.
VORN_PWM_Result_t VORN_PWM_SetChannelPercent(VORN_PWM_TIM_t* TIM_Data, VORN_PWM_Channel_t Channel, float percent);

// Internal: put the channel's pin of the pack into the timer's alternate function.
VORN_PWM_Result_t VORN_PWM_INT_InitTIM1Pins(VORN_PWM_Channel_t Channel, VORN_PWM_PinsPack_t PinsPack);
VORN_PWM_Result_t VORN_PWM_INT_InitTIM2Pins(VORN_PWM_Channel_t Channel, VORN_PWM_PinsPack_t PinsPack);
VORN_PWM_Result_t VORN_PWM_INT_InitTIM3Pins(VORN_PWM_Channel_t Channel, VORN_PWM_PinsPack_t PinsPack);
VORN_PWM_Result_t VORN_PWM_INT_InitTIM4Pins(VORN_PWM_Channel_t Channel, VORN_PWM_PinsPack_t PinsPack);
VORN_PWM_Result_t VORN_PWM_INT_InitTIM5Pins(VORN_PWM_Channel_t Channel, VORN_PWM_PinsPack_t PinsPack);
VORN_PWM_Result_t VORN_PWM_INT_InitTIM8Pins(VORN_PWM_Channel_t Channel, VORN_PWM_PinsPack_t PinsPack);
VORN_PWM_Result_t VORN_PWM_INT_InitTIM9Pins(VORN_PWM_Channel_t Channel, VORN_PWM_PinsPack_t PinsPack);
VORN_PWM_Result_t VORN_PWM_INT_InitTIM10Pins(VORN_PWM_Channel_t Channel, VORN_PWM_PinsPack_t PinsPack);
VORN_PWM_Result_t VORN_PWM_INT_InitTIM11Pins(VORN_PWM_Channel_t Channel, VORN_PWM_PinsPack_t PinsPack);
VORN_PWM_Result_t VORN_PWM_INT_InitTIM12Pins(VORN_PWM_Channel_t Channel, VORN_PWM_PinsPack_t PinsPack);
VORN_PWM_Result_t VORN_PWM_INT_InitTIM13Pins(VORN_PWM_Channel_t Channel, VORN_PWM_PinsPack_t PinsPack);
VORN_PWM_Result_t VORN_PWM_INT_InitTIM14Pins(VORN_PWM_Channel_t Channel, VORN_PWM_PinsPack_t PinsPack);

}  // extern "C"
