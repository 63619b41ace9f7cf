// GPIO set-up and pin access through the port registers (RM0090 section 8.4).
#include "stm32f4xx_gpio.h"

namespace {
constexpr uint32_t kPinMask = 0xFFFFu;
constexpr uint32_t kFieldValueMask = 0x3u;

// The pins of a mask spread to the low bit of their 2-bit fields (pin n to bit 2n), so that one
// multiplication places a 2-bit value in every selected field at once.
constexpr uint32_t gpio_INT_FieldBits(uint32_t pins) {
  uint32_t x = pins & kPinMask;
  x = (x | (x << 8)) & 0x00FF00FFu;
  x = (x | (x << 4)) & 0x0F0F0F0Fu;
  x = (x | (x << 2)) & 0x33333333u;
  x = (x | (x << 1)) & 0x55555555u;
  return x;
}
static_assert(gpio_INT_FieldBits(0x0001) == 0x00000001u && gpio_INT_FieldBits(0x8000) == 0x40000000u);
static_assert(gpio_INT_FieldBits(0x00AA) == 0x00004444u && gpio_INT_FieldBits(0xFFFF) == 0x55555555u);

// Each selected field cleared and given the value (0 to 3): a value times the fields' low bits
// never carries into a neighbouring field.
constexpr uint32_t gpio_INT_WithFields(uint32_t reg, uint32_t field_bits, uint32_t value) {
  return (reg & ~(field_bits * kFieldValueMask)) | (field_bits * (value & kFieldValueMask));
}
}  // namespace

extern "C" {

// One read-modify-write of each register for all the pins of the mask (RM0090 8.4.1-8.4.4).
void GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_InitStruct) {
  const uint32_t pins = GPIO_InitStruct->GPIO_Pin & kPinMask;
  if (pins == 0) return;
  const uint32_t fields = gpio_INT_FieldBits(pins);
  const uint32_t mode = GPIO_InitStruct->GPIO_Mode;
  // Pull before mode, so a pin switched to input never floats without its pull.
  GPIOx->PUPDR = gpio_INT_WithFields(GPIOx->PUPDR, fields, GPIO_InitStruct->GPIO_PuPd);
  GPIOx->MODER = gpio_INT_WithFields(GPIOx->MODER, fields, mode);
  if (mode == GPIO_Mode_OUT || mode == GPIO_Mode_AF) {
    const uint32_t open_drain = GPIO_InitStruct->GPIO_OType == GPIO_OType_OD ? pins : 0;
    GPIOx->OTYPER = (GPIOx->OTYPER & ~pins) | open_drain;
    GPIOx->OSPEEDR = gpio_INT_WithFields(GPIOx->OSPEEDR, fields, GPIO_InitStruct->GPIO_Speed);
  }
}

}  // extern "C"
