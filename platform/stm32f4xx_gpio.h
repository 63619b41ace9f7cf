// GPIO set-up and pin access.
#pragma once

#include "stm32f4xx.h"
#include "stm32f4xx_conf.h"

extern "C" {

enum GPIOMode_TypeDef : uint32_t { GPIO_Mode_IN = 0, GPIO_Mode_OUT = 1, GPIO_Mode_AF = 2, GPIO_Mode_AN = 3 };
enum GPIOOType_TypeDef : uint32_t { GPIO_OType_PP = 0, GPIO_OType_OD = 1 };
enum GPIOSpeed_TypeDef : uint32_t {
  GPIO_Speed_2MHz = 0,
  GPIO_Speed_25MHz = 1,
  GPIO_Speed_50MHz = 2,
  GPIO_Speed_100MHz = 3,
};
enum GPIOPuPd_TypeDef : uint32_t { GPIO_PuPd_NOPULL = 0, GPIO_PuPd_UP = 1, GPIO_PuPd_DOWN = 2 };
enum BitAction : uint32_t { Bit_RESET = 0, Bit_SET = 1 };

struct GPIO_InitTypeDef {
  uint32_t GPIO_Pin;  // mask of pins 0-15
  GPIOMode_TypeDef GPIO_Mode;
  GPIOSpeed_TypeDef GPIO_Speed;
  GPIOOType_TypeDef GPIO_OType;
  GPIOPuPd_TypeDef GPIO_PuPd;
};

// Every pin of GPIO_Pin gets the record's mode and pull, and for output and alternate-function
// modes also its speed and output type; other pins keep their settings.
void GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_InitStruct);
// The line operations are inline: each is one access of the port, so that a driver clocking
// a bus through them (the display's) spends its time on the bus, not on calls.
// BSRR's halves change only the named pins, with no read-modify-write of ODR.
// Drives the pins of the mask low (Bit_RESET) or high (any other value) through BSRR.
inline void GPIO_WriteBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, BitAction BitVal) {
  if (BitVal != Bit_RESET) {
    GPIOx->BSRRL = GPIO_Pin;
  } else {
    GPIOx->BSRRH = GPIO_Pin;
  }
}
inline void GPIO_SetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) { GPIOx->BSRRL = GPIO_Pin; }
inline void GPIO_ResetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) { GPIOx->BSRRH = GPIO_Pin; }
// 1 when the input of the (single) pin is high, else 0.
inline uint8_t GPIO_ReadInputDataBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  return (GPIOx->IDR & GPIO_Pin) != 0 ? 1 : 0;
}

}  // extern "C"

constexpr uint16_t GPIO_Pin_0 = 0x0001u;
constexpr uint16_t GPIO_Pin_1 = 0x0002u;
constexpr uint16_t GPIO_Pin_2 = 0x0004u;
constexpr uint16_t GPIO_Pin_3 = 0x0008u;
constexpr uint16_t GPIO_Pin_4 = 0x0010u;
constexpr uint16_t GPIO_Pin_5 = 0x0020u;
constexpr uint16_t GPIO_Pin_6 = 0x0040u;
constexpr uint16_t GPIO_Pin_7 = 0x0080u;
constexpr uint16_t GPIO_Pin_8 = 0x0100u;
constexpr uint16_t GPIO_Pin_9 = 0x0200u;
constexpr uint16_t GPIO_Pin_10 = 0x0400u;
constexpr uint16_t GPIO_Pin_11 = 0x0800u;
constexpr uint16_t GPIO_Pin_12 = 0x1000u;
constexpr uint16_t GPIO_Pin_13 = 0x2000u;
constexpr uint16_t GPIO_Pin_14 = 0x4000u;
constexpr uint16_t GPIO_Pin_15 = 0x8000u;
