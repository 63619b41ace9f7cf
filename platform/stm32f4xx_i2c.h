// I2C peripheral set-up and event checks.
#pragma once

#include "stm32f4xx.h"
#include "stm32f4xx_conf.h"

extern "C" {

struct I2C_InitTypeDef {
  uint32_t I2C_ClockSpeed;           // SCL frequency in Hz, at most 400000
  uint16_t I2C_Mode;                 // 0x0000 I2C
  uint16_t I2C_DutyCycle;            // fast-mode low/high ratio: 0xBFFF = 2, 0x4000 = 16/9
  uint16_t I2C_OwnAddress1;
  uint16_t I2C_Ack;                  // 0x0400 ACK on, 0x0000 off
  uint16_t I2C_AcknowledgedAddress;  // 0x4000 7-bit, 0xC000 10-bit
};

// Derives CR2 FREQ, CCR and TRISE from PCLK1 for the requested speed (standard mode up to
// 100 kHz, fast mode above), writes the mode and ACK into CR1 and the own address into OAR1,
// and leaves the peripheral enabled.
void I2C_Init(I2C_TypeDef* I2Cx, I2C_InitTypeDef* I2C_InitStruct);
// Reads SR1 then SR2; succeeds (SUCCESS) when every bit of (SR1 | SR2 << 16) & 0xFFFFFF named by
// the event is set.
ErrorStatus I2C_CheckEvent(I2C_TypeDef* I2Cx, uint32_t I2C_EVENT);

}  // extern "C"

constexpr uint16_t I2C_Mode_I2C = 0x0000u;
constexpr uint16_t I2C_DutyCycle_2 = 0xBFFFu;
constexpr uint16_t I2C_DutyCycle_16_9 = 0x4000u;
constexpr uint16_t I2C_Ack_Enable = 0x0400u;
constexpr uint16_t I2C_Ack_Disable = 0x0000u;
constexpr uint16_t I2C_AcknowledgedAddress_7bit = 0x4000u;
constexpr uint32_t I2C_EVENT_MASTER_RECEIVER_MODE_SELECTED = 0x00030002u;  // BUSY, MSL, ADDR
constexpr uint32_t I2C_EVENT_MASTER_BYTE_RECEIVED = 0x00030040u;           // BUSY, MSL, RXNE
