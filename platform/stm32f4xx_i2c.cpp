// I2C peripheral set-up and event checks.
#include "stm32f4xx_i2c.h"

#include "stm32f4xx_rcc.h"

namespace {
// I2C bus: standard mode up to 100 kHz with SCL rise times up to 1000 ns, fast mode up to
// 400 kHz with up to 300 ns (TRISE = rise time in PCLK1 periods + 1).
constexpr uint32_t kStandardModeMaxHz = 100000;
constexpr uint32_t kStandardRiseNs = 1000;
constexpr uint32_t kFastRiseNs = 300;
// CCR limits: at least 4 in standard mode, at least 1 in fast mode, 12 bits wide.
constexpr uint16_t kStandardMinCcr = 4;
constexpr uint16_t kFastMinCcr = 1;
// An event names flags of SR1 (bits 0-15) and of SR2's low byte (bits 16-23).
constexpr unsigned kEventSr2Shift = 16;
constexpr uint32_t kEventFlags = 0x00FFFFFFu;

// The smallest divider that keeps SCL at or below `hz`, within the field's range.
uint16_t ccr_for(uint32_t pclk1_hz, uint32_t hz, uint32_t periods_per_bit, uint16_t minimum) {
  if (hz == 0) return I2C_CCR_CCR;  // no sensible request: the slowest clock there is
  const uint32_t per_bit = hz * periods_per_bit;
  uint32_t ccr = (pclk1_hz + per_bit - 1) / per_bit;
  if (ccr < minimum) ccr = minimum;
  if (ccr > I2C_CCR_CCR) ccr = I2C_CCR_CCR;
  return static_cast<uint16_t>(ccr);
}
}  // namespace

extern "C" {

void I2C_Init(I2C_TypeDef* I2Cx, I2C_InitTypeDef* I2C_InitStruct) {
  RCC_ClocksTypeDef clocks;
  RCC_GetClocksFreq(&clocks);
  const uint32_t pclk1_hz = clocks.PCLK1_Frequency;
  const uint16_t freq_mhz = static_cast<uint16_t>(pclk1_hz / 1000000u);

  I2Cx->CR2 = static_cast<uint16_t>((I2Cx->CR2 & ~I2C_CR2_FREQ) | (freq_mhz & I2C_CR2_FREQ));

  // CCR and TRISE may only change while the peripheral is disabled.
  I2Cx->CR1 &= static_cast<uint16_t>(~I2C_CR1_PE);
  const uint32_t speed = I2C_InitStruct->I2C_ClockSpeed;
  uint16_t ccr;
  uint16_t trise;
  if (speed <= kStandardModeMaxHz) {
    // SCL high and low each last CCR periods of PCLK1: 42 MHz / (2 x 100 kHz) = 210.
    ccr = ccr_for(pclk1_hz, speed, 2, kStandardMinCcr);
    trise = static_cast<uint16_t>(freq_mhz * kStandardRiseNs / 1000u + 1u);
  } else if (I2C_InitStruct->I2C_DutyCycle == I2C_DutyCycle_16_9) {
    // Low 16 x CCR, high 9 x CCR.
    ccr = static_cast<uint16_t>(ccr_for(pclk1_hz, speed, 25, kFastMinCcr) | I2C_CCR_DUTY | I2C_CCR_FS);
    trise = static_cast<uint16_t>(freq_mhz * kFastRiseNs / 1000u + 1u);
  } else {
    // Low 2 x CCR, high 1 x CCR.
    ccr = static_cast<uint16_t>(ccr_for(pclk1_hz, speed, 3, kFastMinCcr) | I2C_CCR_FS);
    trise = static_cast<uint16_t>(freq_mhz * kFastRiseNs / 1000u + 1u);
  }
  I2Cx->TRISE = trise;
  I2Cx->CCR = ccr;
  I2Cx->CR1 |= I2C_CR1_PE;

  const uint16_t cleared = static_cast<uint16_t>(~(I2C_CR1_ACK | I2C_CR1_SMBTYPE | I2C_CR1_SMBUS));
  I2Cx->CR1 = static_cast<uint16_t>((I2Cx->CR1 & cleared) | I2C_InitStruct->I2C_Mode | I2C_InitStruct->I2C_Ack);
  I2Cx->OAR1 = static_cast<uint16_t>(I2C_InitStruct->I2C_AcknowledgedAddress | I2C_InitStruct->I2C_OwnAddress1);
}

ErrorStatus I2C_CheckEvent(I2C_TypeDef* I2Cx, uint32_t I2C_EVENT) {
  const uint32_t sr1 = I2Cx->SR1;
  const uint32_t sr2 = I2Cx->SR2;
  const uint32_t flags = (sr1 | (sr2 << kEventSr2Shift)) & kEventFlags;
  return (flags & I2C_EVENT) == I2C_EVENT ? SUCCESS : ERROR;
}

}  // extern "C"
