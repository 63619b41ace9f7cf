// The I2C peripheral's register layout and the bus limits its model checks (RM0090 27.6, UM10204),
// shared by the register side (i2c.cpp) and the bus sequencing on the lines (i2c_sequencer.cpp).
#pragma once

#include <cstdint>

#include "../core/time.h"

namespace sim::i2c_regs {
// Register offsets and bits (RM0090 27.6).
constexpr uint32_t CR1 = 0x00, CR2 = 0x04, OAR1 = 0x08, OAR2 = 0x0C, DR = 0x10, SR1 = 0x14, SR2 = 0x18,
                   CCR = 0x1C, TRISE = 0x20;
constexpr uint16_t CR1_PE = 1u << 0, CR1_START = 1u << 8, CR1_STOP = 1u << 9, CR1_ACK = 1u << 10,
                   CR1_POS = 1u << 11, CR1_SWRST = 1u << 15;
constexpr uint16_t CR2_FREQ = 0x3F;
constexpr uint16_t SR1_SB = 1u << 0, SR1_ADDR = 1u << 1, SR1_BTF = 1u << 2, SR1_RXNE = 1u << 6,
                   SR1_TXE = 1u << 7, SR1_ARLO = 1u << 9, SR1_AF = 1u << 10;
// Error flags: cleared by writing 0, writing 1 leaves them (BERR ARLO AF OVR PECERR TIMEOUT SMBALERT).
constexpr uint16_t SR1_RC_W0 = 0xDF00;
constexpr uint16_t SR2_MSL = 1u << 0, SR2_BUSY = 1u << 1, SR2_TRA = 1u << 2;
constexpr uint16_t CCR_CCR = 0x0FFF, CCR_DUTY = 1u << 14, CCR_FS = 1u << 15;
constexpr uint16_t TRISE_TRISE = 0x3F;
constexpr uint16_t kTriseReset = 0x0002;
// FREQ range of the peripheral, and the PCLK1 that fast mode needs at least (MHz).
constexpr unsigned kFreqMinMhz = 2, kFreqMaxMhz = 50, kFastModeMinMhz = 4;
// Bus limits: SCL frequency and the rise time TRISE is programmed for (NXP UM10204, the I2C-bus standard).
constexpr uint32_t kStandardMaxHz = 100'000, kFastMaxHz = 400'000;
constexpr unsigned kStandardRiseNs = 1000, kFastRiseNs = 300;
constexpr unsigned kStandardMinCcr = 4, kFastMinCcr = 1;
// GPIO set-up the bus needs on its pins.
constexpr unsigned kModeAlternate = 2, kAlternateI2c = 4, kPullUp = 1;
// Data set-up time before SCL rises (UM10204 table 10, tSU;DAT).
constexpr Picos kStandardDataSetup = ns(250), kFastDataSetup = ns(100);
// The acknowledge bit is the ninth.
constexpr int kAckBit = 8;

}  // namespace sim::i2c_regs
