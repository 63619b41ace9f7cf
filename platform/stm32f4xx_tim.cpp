#include "stm32f4xx_tim.h"

namespace {

constexpr unsigned kCcerBitsPerChannel = 4;  // CCxE, CCxP, CCxNE, CCxNP
constexpr unsigned kCcmrBitsPerChannel = 8;  // two channels per CCMR register
constexpr unsigned kCr2IdleBitsPerChannel = 2;
constexpr uint16_t kCcmrOutputField = TIM_CCMR1_OC1M | TIM_CCMR1_CC1S;
constexpr uint16_t kCcerChannelField = TIM_CCER_CC1E | TIM_CCER_CC1P | TIM_CCER_CC1NE | TIM_CCER_CC1NP;
constexpr uint16_t kCr1CountField = TIM_CR1_DIR | TIM_CR1_CMS;

bool is_advanced(const TIM_TypeDef* TIMx) { return TIMx == TIM1 || TIMx == TIM8; }
// Timers with a direction and centre-aligned modes (the others only count up).
bool has_count_modes(const TIM_TypeDef* TIMx) {
  return is_advanced(TIMx) || TIMx == TIM2 || TIMx == TIM3 || TIMx == TIM4 || TIMx == TIM5;
}

reg16& ccmr(TIM_TypeDef* TIMx, unsigned channel) { return channel < 2 ? TIMx->CCMR1 : TIMx->CCMR2; }

reg32& ccr(TIM_TypeDef* TIMx, unsigned channel) {
  switch (channel) {
    case 0: return TIMx->CCR1;
    case 1: return TIMx->CCR2;
    case 2: return TIMx->CCR3;
    default: return TIMx->CCR4;
  }
}

// Output-compare set-up of channel `channel` (0..3): the library's fields are given in the
// channel-1 bit positions and moved to the channel's own.
void oc_init(TIM_TypeDef* TIMx, unsigned channel, const TIM_OCInitTypeDef* init) {
  const unsigned ccer_shift = channel * kCcerBitsPerChannel;
  const unsigned ccmr_shift = (channel % 2) * kCcmrBitsPerChannel;
  // The channel is switched off while its mode changes.
  TIMx->CCER = static_cast<uint16_t>(TIMx->CCER & ~(TIM_CCER_CC1E << ccer_shift));

  uint16_t cr2 = TIMx->CR2;
  reg16& mode_register = ccmr(TIMx, channel);
  uint16_t mode = mode_register;
  mode = static_cast<uint16_t>(mode & ~(kCcmrOutputField << ccmr_shift));
  mode = static_cast<uint16_t>(mode | ((init->TIM_OCMode & TIM_CCMR1_OC1M) << ccmr_shift));

  uint16_t ccer = TIMx->CCER;
  uint16_t field = static_cast<uint16_t>(TIM_CCER_CC1E | TIM_CCER_CC1P);
  uint16_t bits = static_cast<uint16_t>((init->TIM_OutputState & TIM_CCER_CC1E) | (init->TIM_OCPolarity & TIM_CCER_CC1P));
  if (is_advanced(TIMx)) {
    // Channels 1 to 3 of TIM1/TIM8 have a complementary output; all four have idle states.
    if (channel < 3) {
      field = kCcerChannelField;
      bits = static_cast<uint16_t>(bits | (init->TIM_OutputNState & TIM_CCER_CC1NE) |
                                   (init->TIM_OCNPolarity & TIM_CCER_CC1NP));
    }
    const unsigned idle_shift = channel * kCr2IdleBitsPerChannel;
    cr2 = static_cast<uint16_t>(cr2 & ~((TIM_CR2_OIS1 | TIM_CR2_OIS1N) << idle_shift));
    cr2 = static_cast<uint16_t>(cr2 | (((init->TIM_OCIdleState & TIM_CR2_OIS1) | (init->TIM_OCNIdleState & TIM_CR2_OIS1N))
                                       << idle_shift));
  }
  ccer = static_cast<uint16_t>((ccer & ~(field << ccer_shift)) | (bits << ccer_shift));

  if (is_advanced(TIMx)) TIMx->CR2 = cr2;
  mode_register = mode;
  ccr(TIMx, channel) = init->TIM_Pulse;
  TIMx->CCER = ccer;
}

void oc_preload(TIM_TypeDef* TIMx, unsigned channel, uint16_t preload) {
  const unsigned shift = (channel % 2) * kCcmrBitsPerChannel;
  reg16& mode_register = ccmr(TIMx, channel);
  mode_register = static_cast<uint16_t>((mode_register & ~(TIM_CCMR1_OC1PE << shift)) |
                                        ((preload & TIM_CCMR1_OC1PE) << shift));
}

}  // namespace

void TIM_TimeBaseInit(TIM_TypeDef* TIMx, TIM_TimeBaseInitTypeDef* TIM_TimeBaseInitStruct) {
  uint16_t cr1 = TIMx->CR1;
  if (has_count_modes(TIMx)) {
    cr1 = static_cast<uint16_t>((cr1 & ~kCr1CountField) | (TIM_TimeBaseInitStruct->TIM_CounterMode & kCr1CountField));
  }
  if (TIMx != TIM6 && TIMx != TIM7) {
    cr1 = static_cast<uint16_t>((cr1 & ~TIM_CR1_CKD) | (TIM_TimeBaseInitStruct->TIM_ClockDivision & TIM_CR1_CKD));
  }
  TIMx->CR1 = cr1;
  TIMx->ARR = TIM_TimeBaseInitStruct->TIM_Period;
  TIMx->PSC = TIM_TimeBaseInitStruct->TIM_Prescaler;
  if (is_advanced(TIMx)) TIMx->RCR = TIM_TimeBaseInitStruct->TIM_RepetitionCounter;
  // The prescaler is buffered: an update event loads it now (and restarts the count).
  TIMx->EGR = TIM_EGR_UG;
}

void TIM_ARRPreloadConfig(TIM_TypeDef* TIMx, FunctionalState NewState) {
  if (NewState != DISABLE) {
    TIMx->CR1 |= TIM_CR1_ARPE;
  } else {
    TIMx->CR1 &= static_cast<uint16_t>(~TIM_CR1_ARPE);
  }
}

void TIM_CtrlPWMOutputs(TIM_TypeDef* TIMx, FunctionalState NewState) {
  if (NewState != DISABLE) {
    TIMx->BDTR |= TIM_BDTR_MOE;
  } else {
    TIMx->BDTR &= static_cast<uint16_t>(~TIM_BDTR_MOE);
  }
}

void TIM_OC1Init(TIM_TypeDef* TIMx, TIM_OCInitTypeDef* TIM_OCInitStruct) { oc_init(TIMx, 0, TIM_OCInitStruct); }
void TIM_OC2Init(TIM_TypeDef* TIMx, TIM_OCInitTypeDef* TIM_OCInitStruct) { oc_init(TIMx, 1, TIM_OCInitStruct); }
void TIM_OC3Init(TIM_TypeDef* TIMx, TIM_OCInitTypeDef* TIM_OCInitStruct) { oc_init(TIMx, 2, TIM_OCInitStruct); }
void TIM_OC4Init(TIM_TypeDef* TIMx, TIM_OCInitTypeDef* TIM_OCInitStruct) { oc_init(TIMx, 3, TIM_OCInitStruct); }
void TIM_OC1PreloadConfig(TIM_TypeDef* TIMx, uint16_t TIM_OCPreload) { oc_preload(TIMx, 0, TIM_OCPreload); }
void TIM_OC2PreloadConfig(TIM_TypeDef* TIMx, uint16_t TIM_OCPreload) { oc_preload(TIMx, 1, TIM_OCPreload); }
void TIM_OC3PreloadConfig(TIM_TypeDef* TIMx, uint16_t TIM_OCPreload) { oc_preload(TIMx, 2, TIM_OCPreload); }
void TIM_OC4PreloadConfig(TIM_TypeDef* TIMx, uint16_t TIM_OCPreload) { oc_preload(TIMx, 3, TIM_OCPreload); }
void TIM_SetCompare1(TIM_TypeDef* TIMx, uint32_t Compare1) { ccr(TIMx, 0) = Compare1; }
void TIM_SetCompare2(TIM_TypeDef* TIMx, uint32_t Compare2) { ccr(TIMx, 1) = Compare2; }
void TIM_SetCompare3(TIM_TypeDef* TIMx, uint32_t Compare3) { ccr(TIMx, 2) = Compare3; }
void TIM_SetCompare4(TIM_TypeDef* TIMx, uint32_t Compare4) { ccr(TIMx, 3) = Compare4; }
