// Clock, counter width and prescaler reach of each of the fourteen timers, the search for a
// prescaler and period that give a frequency, and the timers' peripheral clock gates.
#pragma once

#include <cstdint>

#include "stm32f4xx.h"

extern "C" {

typedef enum {
  VORN_TIMER_PROPERTIES_Result_Ok = 0,
  VORN_TIMER_PROPERTIES_Result_Error = 1,
  VORN_TIMER_PROPERTIES_Result_TimerNotValid = 2,
  VORN_TIMER_PROPERTIES_Result_FrequencyTooHigh = 3,
  VORN_TIMER_PROPERTIES_Result_FrequencyTooLow = 4,
} VORN_TIMER_PROPERTIES_Result_t;

typedef struct {
  uint32_t TimerFrequency;  // the timer's input clock, Hz
  uint32_t MaxPeriod;       // largest auto-reload value (the search raises 0xFFFF to 65536 ticks)
  uint32_t MaxPrescaler;    // largest prescaler register value
  uint32_t Period;          // result: ticks per cycle (ARR holds Period - 1)
  uint32_t Prescaler;       // result: clock division factor (PSC holds Prescaler - 1)
  uint32_t Frequency;       // result: the requested frequency truncated to whole Hz
} VORN_TIMER_PROPERTIES_t;

// Fills TimerFrequency, MaxPeriod and MaxPrescaler for the timer.
VORN_TIMER_PROPERTIES_Result_t VORN_TIMER_PROPERTIES_GetTimerProperties(TIM_TypeDef* TIMx,
                                                                        VORN_TIMER_PROPERTIES_t* Timer_Data);
// Finds the smallest division factor whose period fits; fills Period, Prescaler, Frequency
// (all 0 on failure).
VORN_TIMER_PROPERTIES_Result_t VORN_TIMER_PROPERTIES_GenerateDataForWorkingFrequency(
    VORN_TIMER_PROPERTIES_t* Timer_Data, double frequency);
// Switches the timer's peripheral clock on or off.
VORN_TIMER_PROPERTIES_Result_t VORN_TIMER_PROPERTIES_EnableClock(TIM_TypeDef* TIMx);
VORN_TIMER_PROPERTIES_Result_t VORN_TIMER_PROPERTIES_DisableClock(TIM_TypeDef* TIMx);

}  // extern "C"
