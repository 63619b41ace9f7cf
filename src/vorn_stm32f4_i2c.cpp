// Polled I2C master. One countdown serves every wait of every peripheral, so transfers never
// overlap and none runs from an interrupt handler.
#include "vorn_stm32f4_i2c.h"

#include "stm32f4xx_gpio.h"
#include "stm32f4xx_i2c.h"
#include "vorn_stm32f4_gpio.h"

// A pass is a few register reads or one event check; 20000 of them last milliseconds at
// 168 MHz, many byte times at 100 kHz.
constexpr uint32_t VORN_I2C_TIMEOUT_PASSES = 20000;
// SCL and SDA are alternate function 4 on every pin of the three peripherals.
constexpr uint8_t VORN_I2C_ALTERNATE_FUNCTION = 4;
constexpr uint32_t VORN_I2C_NO_CLOCK_REQUESTED = 0xFFFFFFFFu;
// I2C1, I2C2 and I2C3, indexed 0 to 2 in every per-peripheral table.
constexpr unsigned VORN_I2C_UNITS = 3;
// Packs 1 to 3; the custom pack, numbered after them, has no table entry.
constexpr unsigned VORN_I2C_TABLE_PACKS = VORN_I2C_PinsPack_Custom;
// Bit 0 of the address byte: 1 for a read.
constexpr uint8_t VORN_I2C_DIRECTION_READ = 0x01;

extern "C" {
// The countdown of the wait in progress.
uint32_t VORN_I2C_Timeout = 0;
// Lowest bus clock (Hz) requested per peripheral since reset: I2C1, I2C2, I2C3.
uint32_t VORN_I2C_INT_Clocks[VORN_I2C_UNITS] = {VORN_I2C_NO_CLOCK_REQUESTED, VORN_I2C_NO_CLOCK_REQUESTED,
                                   VORN_I2C_NO_CLOCK_REQUESTED};
}

namespace {

// The pins of one pack: up to two groups, each the pins of one port configured by one call.
struct VORN_I2C_INT_PinGroup {
  uint32_t port;  // GPIO block address; 0 for an unused group
  uint16_t mask;
};
struct VORN_I2C_INT_Pack {
  VORN_I2C_INT_PinGroup groups[2];
};

// Packs 1 to 3 of I2C1, I2C2 and I2C3. Which pin of a pair is SCL and which SDA is fixed by
// the chip's pin functions; both get the same open-drain set-up.
constexpr VORN_I2C_INT_Pack VORN_I2C_INT_Packs[VORN_I2C_UNITS][VORN_I2C_TABLE_PACKS] = {
    {
        {{{GPIOB_BASE, GPIO_Pin_6 | GPIO_Pin_7}, {0, 0}}},  // PB6 SCL, PB7 SDA
        {{{GPIOB_BASE, GPIO_Pin_8 | GPIO_Pin_9}, {0, 0}}},  // PB8 SCL, PB9 SDA
        {{{GPIOB_BASE, GPIO_Pin_6 | GPIO_Pin_9}, {0, 0}}},  // PB6 SCL, PB9 SDA
    },
    {
        {{{GPIOB_BASE, GPIO_Pin_10 | GPIO_Pin_11}, {0, 0}}},  // PB10 SCL, PB11 SDA
        {{{GPIOF_BASE, GPIO_Pin_0 | GPIO_Pin_1}, {0, 0}}},    // PF1 SCL, PF0 SDA
        {{{GPIOH_BASE, GPIO_Pin_4 | GPIO_Pin_5}, {0, 0}}},    // PH4 SCL, PH5 SDA
    },
    {
        {{{GPIOA_BASE, GPIO_Pin_8}, {GPIOC_BASE, GPIO_Pin_9}}},  // PA8 SCL, then PC9 SDA
        {{{GPIOH_BASE, GPIO_Pin_7 | GPIO_Pin_8}, {0, 0}}},       // PH7 SCL, PH8 SDA
        {{{0, 0}, {0, 0}}},                                      // no pins
    },
};

void VORN_I2C_INT_InitPins(I2C_TypeDef* I2Cx, unsigned index, VORN_I2C_PinsPack_t pinspack) {
  if (pinspack == VORN_I2C_PinsPack_1 || pinspack == VORN_I2C_PinsPack_2 || pinspack == VORN_I2C_PinsPack_3) {
    for (const VORN_I2C_INT_PinGroup& group : VORN_I2C_INT_Packs[index][pinspack].groups) {
      if (group.port == 0) continue;
      VORN_GPIO_InitAlternate(reinterpret_cast<GPIO_TypeDef*>(group.port), group.mask, VORN_GPIO_OType_OD,
                              VORN_GPIO_PuPd_UP, VORN_GPIO_Speed_Medium, VORN_I2C_ALTERNATE_FUNCTION);
    }
  } else if (pinspack == VORN_I2C_PinsPack_Custom) {
    VORN_I2C_InitCustomPinsCallback(I2Cx, VORN_I2C_ALTERNATE_FUNCTION);
  }
}

void VORN_I2C1_INT_InitPins(VORN_I2C_PinsPack_t pinspack) { VORN_I2C_INT_InitPins(I2C1, 0, pinspack); }
void VORN_I2C2_INT_InitPins(VORN_I2C_PinsPack_t pinspack) { VORN_I2C_INT_InitPins(I2C2, 1, pinspack); }
void VORN_I2C3_INT_InitPins(VORN_I2C_PinsPack_t pinspack) { VORN_I2C_INT_InitPins(I2C3, 2, pinspack); }

struct VORN_I2C_INT_Unit {
  uint32_t base;
  uint32_t clock_enable;  // RCC APB1ENR bit
  void (*init_pins)(VORN_I2C_PinsPack_t);
};
constexpr VORN_I2C_INT_Unit VORN_I2C_INT_Units[VORN_I2C_UNITS] = {
    {I2C1_BASE, RCC_APB1ENR_I2C1EN, VORN_I2C1_INT_InitPins},
    {I2C2_BASE, RCC_APB1ENR_I2C2EN, VORN_I2C2_INT_InitPins},
    {I2C3_BASE, RCC_APB1ENR_I2C3EN, VORN_I2C3_INT_InitPins},
};

// Tests `condition` until it holds or it has failed VORN_I2C_TIMEOUT_PASSES times; true when
// it held.
template <typename Condition>
bool VORN_I2C_INT_WaitFor(Condition condition) {
  VORN_I2C_Timeout = VORN_I2C_TIMEOUT_PASSES;
  while (!condition()) {
    if (--VORN_I2C_Timeout == 0) return false;
  }
  return true;
}

bool VORN_I2C_INT_SR1Has(I2C_TypeDef* I2Cx, uint16_t flags) { return (I2Cx->SR1 & flags) == flags; }

}  // namespace

extern "C" {

void VORN_I2C_Init(I2C_TypeDef* I2Cx, VORN_I2C_PinsPack_t pinspack, uint32_t clockSpeed) {
  for (unsigned index = 0; index < VORN_I2C_UNITS; ++index) {
    const VORN_I2C_INT_Unit& unit = VORN_I2C_INT_Units[index];
    if (reinterpret_cast<uintptr_t>(I2Cx) != unit.base) continue;

    RCC->APB1ENR |= unit.clock_enable;
    unit.init_pins(pinspack);
    // The bus clock only ever goes down: the slowest device on the bus sets the pace.
    if (VORN_I2C_INT_Clocks[index] > clockSpeed) VORN_I2C_INT_Clocks[index] = clockSpeed;

    I2C_InitTypeDef settings;
    settings.I2C_ClockSpeed = VORN_I2C_INT_Clocks[index];
    settings.I2C_Mode = I2C_Mode_I2C;
    settings.I2C_DutyCycle = I2C_DutyCycle_2;
    settings.I2C_OwnAddress1 = 0;
    settings.I2C_Ack = I2C_Ack_Disable;
    settings.I2C_AcknowledgedAddress = I2C_AcknowledgedAddress_7bit;

    I2Cx->CR1 &= static_cast<uint16_t>(~I2C_CR1_PE);
    I2C_Init(I2Cx, &settings);
    I2Cx->CR1 |= I2C_CR1_PE;
    return;
  }
}

int16_t VORN_I2C_Start(I2C_TypeDef* I2Cx, uint8_t address, uint8_t direction, uint8_t ack) {
  I2Cx->CR1 |= I2C_CR1_START;
  if (!VORN_I2C_INT_WaitFor([&] { return VORN_I2C_INT_SR1Has(I2Cx, I2C_SR1_SB); })) return 1;
  if (ack) I2Cx->CR1 |= I2C_CR1_ACK;

  if (direction == 0) {
    I2Cx->DR = static_cast<uint8_t>(address & ~VORN_I2C_DIRECTION_READ);
    if (!VORN_I2C_INT_WaitFor([&] { return VORN_I2C_INT_SR1Has(I2Cx, I2C_SR1_ADDR); })) return 1;
  } else if (direction == 1) {
    I2Cx->DR = static_cast<uint8_t>(address | VORN_I2C_DIRECTION_READ);
    if (!VORN_I2C_INT_WaitFor(
            [&] { return I2C_CheckEvent(I2Cx, I2C_EVENT_MASTER_RECEIVER_MODE_SELECTED) == SUCCESS; }))
      return 1;
  }
  // The SR1 read of the wait and this SR2 read clear ADDR for the transmitter; the receiver's
  // event check has cleared it already.
  (void)static_cast<uint16_t>(I2Cx->SR2);
  return 0;
}

void VORN_I2C_WriteData(I2C_TypeDef* I2Cx, uint8_t data) {
  (void)VORN_I2C_INT_WaitFor([&] { return VORN_I2C_INT_SR1Has(I2Cx, I2C_SR1_TXE); });
  I2Cx->DR = data;
}

uint8_t VORN_I2C_ReadAck(I2C_TypeDef* I2Cx) {
  I2Cx->CR1 |= I2C_CR1_ACK;
  if (!VORN_I2C_INT_WaitFor([&] { return I2C_CheckEvent(I2Cx, I2C_EVENT_MASTER_BYTE_RECEIVED) == SUCCESS; }))
    return 1;
  return static_cast<uint8_t>(I2Cx->DR);
}

uint8_t VORN_I2C_ReadNack(I2C_TypeDef* I2Cx) {
  // Both take effect on the byte being received: it gets no acknowledge, then STOP follows.
  I2Cx->CR1 &= static_cast<uint16_t>(~I2C_CR1_ACK);
  I2Cx->CR1 |= I2C_CR1_STOP;
  if (!VORN_I2C_INT_WaitFor([&] { return I2C_CheckEvent(I2Cx, I2C_EVENT_MASTER_BYTE_RECEIVED) == SUCCESS; }))
    return 1;
  return static_cast<uint8_t>(I2Cx->DR);
}

uint8_t VORN_I2C_Stop(I2C_TypeDef* I2Cx) {
  if (!VORN_I2C_INT_WaitFor([&] { return VORN_I2C_INT_SR1Has(I2Cx, I2C_SR1_TXE | I2C_SR1_BTF); })) return 1;
  I2Cx->CR1 |= I2C_CR1_STOP;
  return 0;
}

void VORN_I2C_ReadMultiNoRegister(I2C_TypeDef* I2Cx, uint8_t address, uint8_t* data, uint16_t count) {
  (void)VORN_I2C_Start(I2Cx, address, 1, 1);
  // A 16-bit index: with a byte index a count above 255 would never end.
  for (uint16_t i = 0; i < count; i++) {
    data[i] = (i == count - 1) ? VORN_I2C_ReadNack(I2Cx) : VORN_I2C_ReadAck(I2Cx);
  }
}

__attribute__((weak)) void VORN_I2C_InitCustomPinsCallback(I2C_TypeDef*, uint16_t) {}

}  // extern "C"
