// Timer time base and output compare set-up.
#pragma once

#include "stm32f4xx.h"
#include "stm32f4xx_conf.h"

extern "C" {

struct TIM_TimeBaseInitTypeDef {
  uint16_t TIM_Prescaler;         // PSC value (divides by TIM_Prescaler + 1)
  uint16_t TIM_CounterMode;       // CR1 DIR/CMS bits
  uint32_t TIM_Period;            // ARR value
  uint16_t TIM_ClockDivision;     // CR1 CKD bits
  uint8_t TIM_RepetitionCounter;  // RCR, advanced timers only
};

struct TIM_OCInitTypeDef {
  uint16_t TIM_OCMode;        // OCxM field value, in channel-1 position
  uint16_t TIM_OutputState;   // CCxE
  uint16_t TIM_OutputNState;  // CCxNE, advanced timers only
  uint32_t TIM_Pulse;         // CCRx
  uint16_t TIM_OCPolarity;    // CCxP
  uint16_t TIM_OCNPolarity;   // CCxNP
  uint16_t TIM_OCIdleState;   // CR2 OISx, advanced timers only
  uint16_t TIM_OCNIdleState;  // CR2 OISxN
};

// Writes PSC and ARR (and RCR on TIM1/TIM8), the counting mode and clock division, then
// generates an update event so that the new prescaler takes effect at once.
void TIM_TimeBaseInit(TIM_TypeDef* TIMx, TIM_TimeBaseInitTypeDef* TIM_TimeBaseInitStruct);
void TIM_ARRPreloadConfig(TIM_TypeDef* TIMx, FunctionalState NewState);
// Main output enable (BDTR MOE) of TIM1 and TIM8.
void TIM_CtrlPWMOutputs(TIM_TypeDef* TIMx, FunctionalState NewState);
void TIM_OC1Init(TIM_TypeDef* TIMx, TIM_OCInitTypeDef* TIM_OCInitStruct);
void TIM_OC2Init(TIM_TypeDef* TIMx, TIM_OCInitTypeDef* TIM_OCInitStruct);
void TIM_OC3Init(TIM_TypeDef* TIMx, TIM_OCInitTypeDef* TIM_OCInitStruct);
void TIM_OC4Init(TIM_TypeDef* TIMx, TIM_OCInitTypeDef* TIM_OCInitStruct);
// TIM_OCPreload: TIM_OCPreload_Enable or TIM_OCPreload_Disable (the OCxPE bit, channel-1 place).
void TIM_OC1PreloadConfig(TIM_TypeDef* TIMx, uint16_t TIM_OCPreload);
void TIM_OC2PreloadConfig(TIM_TypeDef* TIMx, uint16_t TIM_OCPreload);
void TIM_OC3PreloadConfig(TIM_TypeDef* TIMx, uint16_t TIM_OCPreload);
void TIM_OC4PreloadConfig(TIM_TypeDef* TIMx, uint16_t TIM_OCPreload);
// Writes the channel's compare register (CCRx); with preload on, it takes effect at the next update.
void TIM_SetCompare1(TIM_TypeDef* TIMx, uint32_t Compare1);
void TIM_SetCompare2(TIM_TypeDef* TIMx, uint32_t Compare2);
void TIM_SetCompare3(TIM_TypeDef* TIMx, uint32_t Compare3);
void TIM_SetCompare4(TIM_TypeDef* TIMx, uint32_t Compare4);

}  // extern "C"

constexpr uint16_t TIM_CounterMode_Up = 0x0000u;
constexpr uint16_t TIM_CKD_DIV1 = 0x0000u;
constexpr uint16_t TIM_OCMode_PWM1 = 0x0060u;
constexpr uint16_t TIM_OCMode_PWM2 = 0x0070u;
constexpr uint16_t TIM_OutputState_Disable = 0x0000u;
constexpr uint16_t TIM_OutputState_Enable = 0x0001u;
constexpr uint16_t TIM_OutputNState_Disable = 0x0000u;
constexpr uint16_t TIM_OCPolarity_High = 0x0000u;
constexpr uint16_t TIM_OCPolarity_Low = 0x0002u;
constexpr uint16_t TIM_OCPreload_Enable = 0x0008u;
constexpr uint16_t TIM_OCPreload_Disable = 0x0000u;
