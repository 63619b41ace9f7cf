// GPIO set-up and pin access through the port registers (RM0090 section 8.4).
#include "stm32f4xx_gpio.h"

namespace {
constexpr unsigned kPinsPerPort = 16;
constexpr uint32_t kOneBit = 0x1u;
}  // namespace

extern "C" {

void GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_InitStruct) {
  const uint32_t pins = GPIO_InitStruct->GPIO_Pin;
  const uint32_t mode = GPIO_InitStruct->GPIO_Mode;
  for (unsigned pin = 0; pin < kPinsPerPort; ++pin) {
    if ((pins & (kOneBit << pin)) == 0) continue;
    const unsigned field = 2 * pin;
    // Pull before mode, so a pin switched to input never floats without its pull.
    GPIOx->PUPDR = (GPIOx->PUPDR & ~(GPIO_MODER_FIELD << field)) |
                   (static_cast<uint32_t>(GPIO_InitStruct->GPIO_PuPd) << field);
    GPIOx->MODER = (GPIOx->MODER & ~(GPIO_MODER_FIELD << field)) | (mode << field);
    if (mode == GPIO_Mode_OUT || mode == GPIO_Mode_AF) {
      GPIOx->OTYPER = (GPIOx->OTYPER & ~(kOneBit << pin)) |
                      (static_cast<uint32_t>(GPIO_InitStruct->GPIO_OType) << pin);
      GPIOx->OSPEEDR = (GPIOx->OSPEEDR & ~(GPIO_MODER_FIELD << field)) |
                       (static_cast<uint32_t>(GPIO_InitStruct->GPIO_Speed) << field);
    }
  }
}

// BSRR's halves change only the named pins, with no read-modify-write of ODR.
void GPIO_SetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) { GPIOx->BSRRL = GPIO_Pin; }

void GPIO_ResetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) { GPIOx->BSRRH = GPIO_Pin; }

void GPIO_WriteBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, BitAction BitVal) {
  if (BitVal != Bit_RESET) {
    GPIOx->BSRRL = GPIO_Pin;
  } else {
    GPIOx->BSRRH = GPIO_Pin;
  }
}

uint8_t GPIO_ReadInputDataBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  return (GPIOx->IDR & GPIO_Pin) != 0 ? 1 : 0;
}

}  // extern "C"
