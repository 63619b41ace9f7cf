#include "vorn_stm32f4_gpio.h"

namespace {
constexpr unsigned kPinsPerPort = 16;
constexpr unsigned kAfFieldsPerRegister = 8;  // AFRL holds pins 0-7, AFRH pins 8-15
constexpr unsigned kAfFieldBits = 4;
constexpr unsigned kPortIndexShift = 10;  // ports are 0x400 apart
constexpr uint32_t kOtyperPins = 0xFFFFu;
}  // namespace

uint16_t GPIO_UsedPins[VORN_GPIO_PORTS] = {};

uint16_t VORN_GPIO_GetPortSource(GPIO_TypeDef* GPIOx) {
  return static_cast<uint16_t>((reinterpret_cast<uintptr_t>(GPIOx) - GPIOA_BASE) >> kPortIndexShift);
}

void VORN_GPIO_INT_EnableClock(GPIO_TypeDef* GPIOx) {
  RCC->AHB1ENR |= 1u << VORN_GPIO_GetPortSource(GPIOx);
}

void VORN_GPIO_InitAlternate(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, VORN_GPIO_OType_t GPIO_OType,
                             VORN_GPIO_PuPd_t GPIO_PuPd, VORN_GPIO_Speed_t GPIO_Speed, uint8_t Alternate) {
  if (GPIO_Pin == 0) return;
  VORN_GPIO_INT_EnableClock(GPIOx);
  // The function number goes in before the pin leaves its old mode, so no other function
  // drives it in between.
  for (unsigned pinpos = 0; pinpos < kPinsPerPort; ++pinpos) {
    if ((GPIO_Pin & (1u << pinpos)) == 0) continue;
    const unsigned shift = (pinpos % kAfFieldsPerRegister) * kAfFieldBits;
    reg32& afr = GPIOx->AFR[pinpos / kAfFieldsPerRegister];
    afr = (afr & ~(GPIO_AFR_FIELD << shift)) | (static_cast<uint32_t>(Alternate) << shift);
  }
  VORN_GPIO_INT_Init(GPIOx, GPIO_Pin, VORN_GPIO_Mode_AF, GPIO_OType, GPIO_PuPd, GPIO_Speed);
}

void VORN_GPIO_INT_Init(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, VORN_GPIO_Mode_t GPIO_Mode,
                        VORN_GPIO_OType_t GPIO_OType, VORN_GPIO_PuPd_t GPIO_PuPd, VORN_GPIO_Speed_t GPIO_Speed) {
  const uint8_t ptr = static_cast<uint8_t>(VORN_GPIO_GetPortSource(GPIOx));
  for (unsigned pinpos = 0; pinpos < kPinsPerPort; ++pinpos) {
    if ((GPIO_Pin & (1u << pinpos)) == 0) continue;
    GPIO_UsedPins[ptr] = static_cast<uint16_t>(GPIO_UsedPins[ptr] | (1u << pinpos));
    const unsigned field = 2 * pinpos;
    GPIOx->PUPDR = (GPIOx->PUPDR & ~(GPIO_MODER_FIELD << field)) | (static_cast<uint32_t>(GPIO_PuPd) << field);
    GPIOx->MODER = (GPIOx->MODER & ~(GPIO_MODER_FIELD << field)) | (static_cast<uint32_t>(GPIO_Mode) << field);
    if (GPIO_Mode == VORN_GPIO_Mode_OUT || GPIO_Mode == VORN_GPIO_Mode_AF) {
      GPIOx->OTYPER = (GPIOx->OTYPER & ~(1u << pinpos)) | ((static_cast<uint32_t>(GPIO_OType) << pinpos) & kOtyperPins);
      GPIOx->OSPEEDR = (GPIOx->OSPEEDR & ~(GPIO_MODER_FIELD << field)) | (static_cast<uint32_t>(GPIO_Speed) << field);
    }
  }
}
