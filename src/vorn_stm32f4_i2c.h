// Polled I2C master for I2C1, I2C2 and I2C3: pin packs, bus clock, and the byte-level steps
// (START with address, write, read with or without acknowledge, STOP) from which transfers are
// built. Every wait on the peripheral is bounded by a count of passes; a byte read whose wait
// runs out returns 1.
#pragma once

#include <cstdint>

#include "stm32f4xx.h"

extern "C" {

// Which pins a peripheral uses; the table in vorn_stm32f4_i2c.cpp says what each pack means.
typedef enum : uint8_t {
  VORN_I2C_PinsPack_1 = 0,
  VORN_I2C_PinsPack_2 = 1,
  VORN_I2C_PinsPack_3 = 2,
  VORN_I2C_PinsPack_Custom = 3,  // the application configures the pins in its callback
} VORN_I2C_PinsPack_t;

// Switches the peripheral's clock on, frees the bus if a device holds SDA low (up to nine SCL
// clocks, then a STOP, with the pins as GPIO outputs), configures the pack's pins and
// initialises the peripheral for the lowest bus clock (Hz) requested for it since reset, this
// call's included.
void VORN_I2C_Init(I2C_TypeDef* I2Cx, VORN_I2C_PinsPack_t pinspack, uint32_t clockSpeed);

// START, then `address` (8-bit address byte; bit 0 becomes `direction`: 0 write, 1 read).
// A non-zero `ack` sets ACK before the address goes out. 0 when the address phase completed,
// 1 when a wait ran out (no STOP is requested then).
int16_t VORN_I2C_Start(I2C_TypeDef* I2Cx, uint8_t address, uint8_t direction, uint8_t ack);
// Waits (bounded) for room in DR and writes `data`, also when the wait ran out.
void VORN_I2C_WriteData(I2C_TypeDef* I2Cx, uint8_t data);
// Receives one byte and acknowledges it; 1 when the wait ran out.
uint8_t VORN_I2C_ReadAck(I2C_TypeDef* I2Cx);
// Receives the last byte of a read: no acknowledge, then STOP; 1 when the wait ran out.
uint8_t VORN_I2C_ReadNack(I2C_TypeDef* I2Cx);
// Waits until the last written byte has left, then requests STOP: 0, or 1 when the wait ran out.
uint8_t VORN_I2C_Stop(I2C_TypeDef* I2Cx);
// A read of `count` bytes (at most 255) into `data`, with no register address sent first.
void VORN_I2C_ReadMultiNoRegister(I2C_TypeDef* I2Cx, uint8_t address, uint8_t* data, uint16_t count);

// Called by VORN_I2C_Init for VORN_I2C_PinsPack_Custom with the I2C alternate function (4).
// The default does nothing; an application defines its own to configure its pins.
void VORN_I2C_InitCustomPinsCallback(I2C_TypeDef* I2Cx, uint16_t AlternateFunction);

}  // extern "C"
