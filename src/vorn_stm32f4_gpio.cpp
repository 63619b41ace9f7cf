#include "vorn_stm32f4_gpio.h"

#include "stm32f4xx_gpio.h"

namespace {
constexpr unsigned kPinsPerPort = 16;
constexpr unsigned kAfFieldsPerRegister = 8;  // AFRL holds pins 0-7, AFRH pins 8-15
constexpr unsigned kAfFieldBits = 4;
constexpr unsigned kPortIndexShift = 10;  // ports are 0x400 apart
// Both enumerations carry the register field patterns, so values pass from one to the other.
constexpr bool same_field(uint32_t a, uint32_t b) { return a == b; }
static_assert(same_field(VORN_GPIO_Mode_IN, GPIO_Mode_IN) && same_field(VORN_GPIO_Mode_OUT, GPIO_Mode_OUT) &&
              same_field(VORN_GPIO_Mode_AF, GPIO_Mode_AF) && same_field(VORN_GPIO_Mode_AN, GPIO_Mode_AN));
static_assert(same_field(VORN_GPIO_OType_PP, GPIO_OType_PP) && same_field(VORN_GPIO_OType_OD, GPIO_OType_OD));
static_assert(same_field(VORN_GPIO_Speed_Low, GPIO_Speed_2MHz) && same_field(VORN_GPIO_Speed_Medium, GPIO_Speed_25MHz) &&
              same_field(VORN_GPIO_Speed_Fast, GPIO_Speed_50MHz) && same_field(VORN_GPIO_Speed_High, GPIO_Speed_100MHz));
static_assert(same_field(VORN_GPIO_PuPd_NOPULL, GPIO_PuPd_NOPULL) && same_field(VORN_GPIO_PuPd_UP, GPIO_PuPd_UP) &&
              same_field(VORN_GPIO_PuPd_DOWN, GPIO_PuPd_DOWN));
}  // namespace

uint16_t GPIO_UsedPins[VORN_GPIO_PORTS] = {};

uint16_t VORN_GPIO_GetPortSource(GPIO_TypeDef* GPIOx) {
  return static_cast<uint16_t>((reinterpret_cast<uintptr_t>(GPIOx) - GPIOA_BASE) >> kPortIndexShift);
}

void VORN_GPIO_INT_EnableClock(GPIO_TypeDef* GPIOx) {
  RCC->AHB1ENR |= RCC_AHB1ENR_GPIOAEN << VORN_GPIO_GetPortSource(GPIOx);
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
  const uint16_t port = VORN_GPIO_GetPortSource(GPIOx);
  GPIO_UsedPins[port] = static_cast<uint16_t>(GPIO_UsedPins[port] | GPIO_Pin);
  GPIO_InitTypeDef init;
  init.GPIO_Pin = GPIO_Pin;
  init.GPIO_Mode = static_cast<GPIOMode_TypeDef>(GPIO_Mode);
  init.GPIO_Speed = static_cast<GPIOSpeed_TypeDef>(GPIO_Speed);
  init.GPIO_OType = static_cast<GPIOOType_TypeDef>(GPIO_OType);
  init.GPIO_PuPd = static_cast<GPIOPuPd_TypeDef>(GPIO_PuPd);
  GPIO_Init(GPIOx, &init);
}
