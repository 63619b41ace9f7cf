#include "stm32f4xx_rcc.h"

namespace {
// Right shifts of the AHB prescaler (HPRE 0xxx: /1, 1000: /2 ... 1111: /512; /32 does not exist)
// and of the APB prescalers (PPREx 0xx: /1, 100: /2 ... 111: /16).
constexpr uint8_t kAhbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
constexpr uint8_t kApbShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};

uint32_t pll_output_hz() {
  const uint32_t pllcfgr = RCC->PLLCFGR;
  const uint32_t input_hz = (pllcfgr & RCC_PLLCFGR_PLLSRC) ? HSE_VALUE : HSI_VALUE;
  const uint32_t m = pllcfgr & RCC_PLLCFGR_PLLM;
  const uint32_t n = (pllcfgr & RCC_PLLCFGR_PLLN) >> RCC_PLLCFGR_PLLN_Pos;
  const uint32_t p = (((pllcfgr & RCC_PLLCFGR_PLLP) >> RCC_PLLCFGR_PLLP_Pos) + 1u) * 2u;
  if (m == 0u) return 0u;  // a PLL with no input divider cannot run
  return input_hz / m * n / p;
}

void set_enable_bits(reg32& enr, uint32_t bits, FunctionalState state) {
  if (state != DISABLE) {
    enr |= bits;
  } else {
    enr &= ~bits;
  }
}
}  // namespace

extern "C" {

void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks) {
  const uint32_t cfgr = RCC->CFGR;
  uint32_t sysclk;
  switch (cfgr & RCC_CFGR_SWS) {
    case RCC_CFGR_SWS_HSE: sysclk = HSE_VALUE; break;
    case RCC_CFGR_SWS_PLL: sysclk = pll_output_hz(); break;
    default: sysclk = HSI_VALUE; break;
  }
  const uint32_t hclk = sysclk >> kAhbShift[(cfgr & RCC_CFGR_HPRE) >> RCC_CFGR_HPRE_Pos];
  RCC_Clocks->SYSCLK_Frequency = sysclk;
  RCC_Clocks->HCLK_Frequency = hclk;
  RCC_Clocks->PCLK1_Frequency = hclk >> kApbShift[(cfgr & RCC_CFGR_PPRE1) >> RCC_CFGR_PPRE1_Pos];
  RCC_Clocks->PCLK2_Frequency = hclk >> kApbShift[(cfgr & RCC_CFGR_PPRE2) >> RCC_CFGR_PPRE2_Pos];
}

void RCC_AHB1PeriphClockCmd(uint32_t RCC_AHB1Periph, FunctionalState NewState) {
  set_enable_bits(RCC->AHB1ENR, RCC_AHB1Periph, NewState);
}

void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState) {
  set_enable_bits(RCC->APB1ENR, RCC_APB1Periph, NewState);
}

void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState) {
  set_enable_bits(RCC->APB2ENR, RCC_APB2Periph, NewState);
}

}  // extern "C"
