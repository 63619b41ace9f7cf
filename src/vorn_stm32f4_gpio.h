// GPIO pin set-up by direct port-register writes, for a mask of pins of one port at a time,
// with a registry of the pins configured through this module.
#pragma once

#include <cstdint>

#include "stm32f4xx.h"

extern "C" {

// Each value is the bit pattern of the pin's field in the named port register.
typedef enum : uint8_t {
  VORN_GPIO_Mode_IN = 0x00,   // MODER: input
  VORN_GPIO_Mode_OUT = 0x01,  // general-purpose output
  VORN_GPIO_Mode_AF = 0x02,   // alternate function
  VORN_GPIO_Mode_AN = 0x03,   // analog
} VORN_GPIO_Mode_t;

typedef enum : uint8_t {
  VORN_GPIO_OType_PP = 0x00,  // OTYPER: push-pull
  VORN_GPIO_OType_OD = 0x01,  // open drain
} VORN_GPIO_OType_t;

typedef enum : uint8_t {
  VORN_GPIO_Speed_Low = 0x00,  // OSPEEDR
  VORN_GPIO_Speed_Medium = 0x01,
  VORN_GPIO_Speed_Fast = 0x02,
  VORN_GPIO_Speed_High = 0x03,
} VORN_GPIO_Speed_t;

typedef enum : uint8_t {
  VORN_GPIO_PuPd_NOPULL = 0x00,  // PUPDR
  VORN_GPIO_PuPd_UP = 0x01,
  VORN_GPIO_PuPd_DOWN = 0x02,
} VORN_GPIO_PuPd_t;

// Ports A to K.
#define VORN_GPIO_PORTS 11

// Pins configured through this module, one mask a port (A first); bits are only ever set.
extern uint16_t GPIO_UsedPins[VORN_GPIO_PORTS];

// Puts every pin of `GPIO_Pin` (bit n = pin n) of the port into alternate-function mode with
// function `Alternate` (0..15), output type, pull and speed. An empty mask changes nothing.
void VORN_GPIO_InitAlternate(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, VORN_GPIO_OType_t GPIO_OType,
                             VORN_GPIO_PuPd_t GPIO_PuPd, VORN_GPIO_Speed_t GPIO_Speed, uint8_t Alternate);

// Port index: 0 for GPIOA up to 10 for GPIOK; also the port's AHB1ENR clock bit.
uint16_t VORN_GPIO_GetPortSource(GPIO_TypeDef* GPIOx);

// Internal: switches the port's AHB1 clock on.
void VORN_GPIO_INT_EnableClock(GPIO_TypeDef* GPIOx);

// Internal: pull, mode, and (output and AF modes only) output type and speed of every pin of
// the mask, recording each pin in the registry.
void VORN_GPIO_INT_Init(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, VORN_GPIO_Mode_t GPIO_Mode,
                        VORN_GPIO_OType_t GPIO_OType, VORN_GPIO_PuPd_t GPIO_PuPd, VORN_GPIO_Speed_t GPIO_Speed);

}  // extern "C"
