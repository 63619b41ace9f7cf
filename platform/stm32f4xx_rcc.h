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
constexpr uint32_t RCC_APB1Periph_PWR = RCC_APB1ENR_PWREN;
constexpr uint32_t RCC_APB1Periph_I2C1 = RCC_APB1ENR_I2C1EN;
