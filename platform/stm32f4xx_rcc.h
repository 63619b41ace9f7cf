// Clock-tree queries and peripheral clock gates.
#pragma once

#include "stm32f4xx.h"
#include "stm32f4xx_conf.h"

extern "C" {

struct RCC_ClocksTypeDef {
  uint32_t SYSCLK_Frequency;  // Hz
  uint32_t HCLK_Frequency;
  uint32_t PCLK1_Frequency;
  uint32_t PCLK2_Frequency;
};

constexpr uint32_t HSE_VALUE = 8000000u;   // the Discovery board's crystal
constexpr uint32_t HSI_VALUE = 16000000u;  // the internal RC oscillator

// Computes the four clocks from CFGR (SWS, HPRE, PPRE1, PPRE2) and PLLCFGR.
void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks);
// Sets (ENABLE) or clears the given enable bits in AHB1ENR, APB1ENR or APB2ENR.
void RCC_AHB1PeriphClockCmd(uint32_t RCC_AHB1Periph, FunctionalState NewState);
void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState);
void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState);

}  // extern "C"

constexpr uint32_t RCC_AHB1Periph_GPIOA = RCC_AHB1ENR_GPIOAEN;
constexpr uint32_t RCC_AHB1Periph_GPIOB = RCC_AHB1ENR_GPIOBEN;
constexpr uint32_t RCC_AHB1Periph_GPIOC = RCC_AHB1ENR_GPIOCEN;
constexpr uint32_t RCC_AHB1Periph_GPIOD = RCC_AHB1ENR_GPIODEN;
constexpr uint32_t RCC_AHB1Periph_GPIOE = RCC_AHB1ENR_GPIOEEN;
constexpr uint32_t RCC_AHB1Periph_GPIOF = RCC_AHB1ENR_GPIOFEN;
constexpr uint32_t RCC_AHB1Periph_GPIOG = RCC_AHB1ENR_GPIOGEN;
constexpr uint32_t RCC_AHB1Periph_GPIOH = RCC_AHB1ENR_GPIOHEN;
constexpr uint32_t RCC_AHB1Periph_GPIOI = RCC_AHB1ENR_GPIOIEN;
constexpr uint32_t RCC_AHB1Periph_GPIOJ = RCC_AHB1ENR_GPIOJEN;
constexpr uint32_t RCC_AHB1Periph_GPIOK = RCC_AHB1ENR_GPIOKEN;
constexpr uint32_t RCC_APB1Periph_TIM2 = RCC_APB1ENR_TIM2EN;
constexpr uint32_t RCC_APB1Periph_TIM3 = RCC_APB1ENR_TIM3EN;
constexpr uint32_t RCC_APB1Periph_TIM4 = RCC_APB1ENR_TIM4EN;
constexpr uint32_t RCC_APB1Periph_TIM5 = RCC_APB1ENR_TIM5EN;
constexpr uint32_t RCC_APB1Periph_TIM6 = RCC_APB1ENR_TIM6EN;
constexpr uint32_t RCC_APB1Periph_TIM7 = RCC_APB1ENR_TIM7EN;
constexpr uint32_t RCC_APB1Periph_TIM12 = RCC_APB1ENR_TIM12EN;
constexpr uint32_t RCC_APB1Periph_TIM13 = RCC_APB1ENR_TIM13EN;
constexpr uint32_t RCC_APB1Periph_TIM14 = RCC_APB1ENR_TIM14EN;
constexpr uint32_t RCC_APB1Periph_I2C1 = RCC_APB1ENR_I2C1EN;
constexpr uint32_t RCC_APB1Periph_I2C2 = RCC_APB1ENR_I2C2EN;
constexpr uint32_t RCC_APB1Periph_I2C3 = RCC_APB1ENR_I2C3EN;
constexpr uint32_t RCC_APB1Periph_PWR = RCC_APB1ENR_PWREN;
constexpr uint32_t RCC_APB2Periph_TIM1 = RCC_APB2ENR_TIM1EN;
constexpr uint32_t RCC_APB2Periph_TIM8 = RCC_APB2ENR_TIM8EN;
constexpr uint32_t RCC_APB2Periph_TIM9 = RCC_APB2ENR_TIM9EN;
constexpr uint32_t RCC_APB2Periph_TIM10 = RCC_APB2ENR_TIM10EN;
constexpr uint32_t RCC_APB2Periph_TIM11 = RCC_APB2ENR_TIM11EN;
