// Polled I2C master. One countdown serves every wait of every peripheral, so transfers never
// overlap and none runs from an interrupt handler.
#include "vorn_stm32f4_i2c.h"

#include "stm32f4xx_gpio.h"
#include "stm32f4xx_i2c.h"
#include "vorn_stm32f4_delay.h"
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
// Bus clear (NXP UM10204, 3.1.16): a device that was sending when the master was reset still
// drives SDA low for its 0 bits and waits for SCL. Within nine clocks it has sent the rest of
// its byte and seen no acknowledge, and lets go of SDA.
constexpr uint32_t VORN_I2C_RECOVERY_CLOCKS = 9;
// Half an SCL period at 100 kHz. 5 us covers standard mode's tLOW >= 4.7 us, tHIGH >= 4.0 us,
// tSU;STO >= 4.0 us and tBUF >= 4.7 us (UM10204, table 10), and leaves the internal pull-ups
// (about 40 kOhm on tens of pF: a rise time near 2 us) time to lift the line.
constexpr uint32_t VORN_I2C_RECOVERY_HALF_PERIOD_US = 5;
// Reads of SCL while it rises after a release: several core cycles each, so 1000 of them last
// tens of microseconds even at 168 MHz, far beyond the rise of a working bus (UM10204: 1 us in
// standard mode; about 2 us on the pins' own pull-ups), and end the wait on a stuck line.
constexpr uint32_t VORN_I2C_RECOVERY_RISE_POLLS = 1000;

extern "C" {
// The countdown of the wait in progress.
uint32_t VORN_I2C_Timeout = 0;
// Lowest bus clock (Hz) requested per peripheral since reset: I2C1, I2C2, I2C3.
uint32_t VORN_I2C_INT_Clocks[VORN_I2C_UNITS] = {VORN_I2C_NO_CLOCK_REQUESTED, VORN_I2C_NO_CLOCK_REQUESTED,
                                   VORN_I2C_NO_CLOCK_REQUESTED};
}

namespace {

// The pins of one pack: up to two groups, each the pins of one port configured by one call,
// and which of them is SCL and which SDA.
struct VORN_I2C_INT_PinGroup {
  uint32_t port;  // GPIO block address; 0 for an unused group
  uint16_t mask;
};
struct VORN_I2C_INT_Line {
  uint32_t port;  // GPIO block address; 0 when the pack has no pins
  uint16_t pin;   // its bit
};
struct VORN_I2C_INT_Pack {
  VORN_I2C_INT_PinGroup groups[2];
  VORN_I2C_INT_Line scl, sda;
};

// Packs 1 to 3 of I2C1, I2C2 and I2C3. Which pin of a pair is SCL and which SDA is fixed by
// the chip's pin functions; both get the same open-drain set-up.
constexpr VORN_I2C_INT_Pack VORN_I2C_INT_Packs[VORN_I2C_UNITS][VORN_I2C_TABLE_PACKS] = {
    {
        {{{GPIOB_BASE, GPIO_Pin_6 | GPIO_Pin_7}, {0, 0}}, {GPIOB_BASE, GPIO_Pin_6}, {GPIOB_BASE, GPIO_Pin_7}},
        {{{GPIOB_BASE, GPIO_Pin_8 | GPIO_Pin_9}, {0, 0}}, {GPIOB_BASE, GPIO_Pin_8}, {GPIOB_BASE, GPIO_Pin_9}},
        {{{GPIOB_BASE, GPIO_Pin_6 | GPIO_Pin_9}, {0, 0}}, {GPIOB_BASE, GPIO_Pin_6}, {GPIOB_BASE, GPIO_Pin_9}},
    },
    {
        {{{GPIOB_BASE, GPIO_Pin_10 | GPIO_Pin_11}, {0, 0}}, {GPIOB_BASE, GPIO_Pin_10}, {GPIOB_BASE, GPIO_Pin_11}},
        {{{GPIOF_BASE, GPIO_Pin_0 | GPIO_Pin_1}, {0, 0}}, {GPIOF_BASE, GPIO_Pin_1}, {GPIOF_BASE, GPIO_Pin_0}},
        {{{GPIOH_BASE, GPIO_Pin_4 | GPIO_Pin_5}, {0, 0}}, {GPIOH_BASE, GPIO_Pin_4}, {GPIOH_BASE, GPIO_Pin_5}},
    },
    {
        {{{GPIOA_BASE, GPIO_Pin_8}, {GPIOC_BASE, GPIO_Pin_9}}, {GPIOA_BASE, GPIO_Pin_8}, {GPIOC_BASE, GPIO_Pin_9}},
        {{{GPIOH_BASE, GPIO_Pin_7 | GPIO_Pin_8}, {0, 0}}, {GPIOH_BASE, GPIO_Pin_7}, {GPIOH_BASE, GPIO_Pin_8}},
        {{{0, 0}, {0, 0}}, {0, 0}, {0, 0}},  // no pins
    },
};

GPIO_TypeDef* VORN_I2C_INT_Port(const VORN_I2C_INT_Line& line) { return reinterpret_cast<GPIO_TypeDef*>(line.port); }
// Open drain: 1 lets the pull-up have the line, 0 pulls it low.
void VORN_I2C_INT_Release(const VORN_I2C_INT_Line& line) { VORN_I2C_INT_Port(line)->BSRRL = line.pin; }
void VORN_I2C_INT_PullLow(const VORN_I2C_INT_Line& line) { VORN_I2C_INT_Port(line)->BSRRH = line.pin; }
bool VORN_I2C_INT_IsHigh(const VORN_I2C_INT_Line& line) { return (VORN_I2C_INT_Port(line)->IDR & line.pin) != 0; }
void VORN_I2C_INT_HalfPeriod() { Delay(VORN_I2C_RECOVERY_HALF_PERIOD_US); }
// SCL let go: its high period counts from when it reads high, as the peripheral's own clock
// does (RM0090, clock synchronisation), so a slow rise through the pull-ups or a device
// stretching the clock does not shorten tHIGH. At most VORN_I2C_RECOVERY_RISE_POLLS reads.
void VORN_I2C_INT_ReleaseScl(const VORN_I2C_INT_Line& scl) {
  VORN_I2C_INT_Release(scl);
  for (uint32_t polls = 0; polls < VORN_I2C_RECOVERY_RISE_POLLS && !VORN_I2C_INT_IsHigh(scl); ++polls) {
  }
  VORN_I2C_INT_HalfPeriod();
}

// SCL low then high again, a half period each: one clock for the devices on the bus.
void VORN_I2C_INT_Clock(const VORN_I2C_INT_Line& scl) {
  VORN_I2C_INT_PullLow(scl);
  VORN_I2C_INT_HalfPeriod();
  VORN_I2C_INT_ReleaseScl(scl);
}

// STOP: SDA goes low while SCL is low, then rises while SCL is high. SCL's fall is a clock for
// a device still sending: it puts its next bit on SDA, and a 0 keeps the STOP off the lines.
// True when SDA rose, that is when the STOP went through.
bool VORN_I2C_INT_Stop(const VORN_I2C_INT_Pack& pack) {
  VORN_I2C_INT_PullLow(pack.scl);
  VORN_I2C_INT_HalfPeriod();
  VORN_I2C_INT_PullLow(pack.sda);
  VORN_I2C_INT_HalfPeriod();
  VORN_I2C_INT_ReleaseScl(pack.scl);
  VORN_I2C_INT_Release(pack.sda);
  VORN_I2C_INT_HalfPeriod();
  return VORN_I2C_INT_IsHigh(pack.sda);
}

// Frees a bus that a device holds, before the peripheral takes the pins: with both lines as
// open-drain outputs, SCL is clocked until SDA reads high, then a STOP (SDA rising while SCL
// is high) ends whatever transfer the devices were in. A device cut off in the middle of a
// byte lets go of SDA for each of its 1 bits, so SDA high does not yet mean its byte is over:
// when the STOP does not go through, the clocking goes on. VORN_I2C_RECOVERY_CLOCKS bounds the
// clocks; a device that never lets go costs them and one STOP more.
void VORN_I2C_INT_RecoverBus(const VORN_I2C_INT_Pack& pack) {
  if (pack.scl.port == 0 || pack.sda.port == 0) return;
  VORN_GPIO_INT_EnableClock(VORN_I2C_INT_Port(pack.scl));
  VORN_GPIO_INT_EnableClock(VORN_I2C_INT_Port(pack.sda));
  // Released before they become outputs, so that switching the mode pulls neither line low.
  VORN_I2C_INT_Release(pack.sda);
  VORN_I2C_INT_Release(pack.scl);
  VORN_GPIO_INT_Init(VORN_I2C_INT_Port(pack.sda), pack.sda.pin, VORN_GPIO_Mode_OUT, VORN_GPIO_OType_OD,
                     VORN_GPIO_PuPd_UP, VORN_GPIO_Speed_Medium);
  VORN_GPIO_INT_Init(VORN_I2C_INT_Port(pack.scl), pack.scl.pin, VORN_GPIO_Mode_OUT, VORN_GPIO_OType_OD,
                     VORN_GPIO_PuPd_UP, VORN_GPIO_Speed_Medium);
  VORN_I2C_INT_HalfPeriod();

  // A STOP that does not go through has clocked the devices once: it counts as a clock.
  uint32_t clocks = 0;
  for (;;) {
    for (; clocks < VORN_I2C_RECOVERY_CLOCKS && !VORN_I2C_INT_IsHigh(pack.sda); ++clocks) {
      VORN_I2C_INT_Clock(pack.scl);
    }
    if (VORN_I2C_INT_Stop(pack) || ++clocks >= VORN_I2C_RECOVERY_CLOCKS) return;
  }
}

void VORN_I2C_INT_InitPins(I2C_TypeDef* I2Cx, unsigned index, VORN_I2C_PinsPack_t pinspack) {
  if (pinspack == VORN_I2C_PinsPack_1 || pinspack == VORN_I2C_PinsPack_2 || pinspack == VORN_I2C_PinsPack_3) {
    const VORN_I2C_INT_Pack& pack = VORN_I2C_INT_Packs[index][pinspack];
    // A reset in the middle of a read can leave a device holding SDA low; free the bus while
    // the pins are still ours to drive.
    VORN_I2C_INT_RecoverBus(pack);
    for (const VORN_I2C_INT_PinGroup& group : pack.groups) {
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
