// Pin set-up through the port registers, checked on the GPIO and RCC models.
#include <gtest/gtest.h>

#include "vorn_stm32f4_gpio.h"
#include "tests/support/attached_board.h"

namespace {

constexpr int kPortA = 0, kPortB = 1, kPortD = 3, kPortE = 4;

class GpioSetUp : public ::testing::Test, protected test_support::AttachedBoard {};

TEST_F(GpioSetUp, PortIndexIsTheClockBitAndRegistrySlot) {
  GPIO_TypeDef* ports[] = {GPIOA, GPIOB, GPIOC, GPIOD, GPIOE, GPIOF, GPIOG, GPIOH, GPIOI, GPIOJ, GPIOK};
  for (uint16_t i = 0; i < 11; ++i) EXPECT_EQ(VORN_GPIO_GetPortSource(ports[i]), i);
}

TEST_F(GpioSetUp, EmptyMaskTouchesNothingNotEvenTheClock) {
  const uint32_t ahb1 = board.rcc().ahb1enr();
  VORN_GPIO_InitAlternate(GPIOD, 0, VORN_GPIO_OType_OD, VORN_GPIO_PuPd_UP, VORN_GPIO_Speed_High, 2);
  EXPECT_EQ(board.rcc().ahb1enr(), ahb1);
  for (uint16_t used : GPIO_UsedPins) EXPECT_EQ(used, 0);
  EXPECT_TRUE(board.diagnostics().empty()) << board.diagnostics().describe();
}

TEST_F(GpioSetUp, ClockIsSwitchedOnWithoutDisturbingOtherEnables) {
  const uint32_t before = board.rcc().ahb1enr();
  VORN_GPIO_InitAlternate(GPIOE, 1u << 9, VORN_GPIO_OType_PP, VORN_GPIO_PuPd_NOPULL, VORN_GPIO_Speed_Fast, 1);
  EXPECT_EQ(board.rcc().ahb1enr(), before | RCC_AHB1ENR_GPIOEEN);
  // The writes that followed landed, so the clock was on before the first port write.
  EXPECT_EQ(board.gpio(kPortE).mode(9), 2u);
  EXPECT_TRUE(board.diagnostics().empty()) << board.diagnostics().describe();
}

// Each pin's function lands in AFRL (pins 0-7) or AFRH (8-15) at its own field.
TEST_F(GpioSetUp, EveryPinGetsItsFunctionInTheRightAfRegisterField) {
  struct Case { int pin; uint8_t af; };
  const Case cases[] = {{0, 1}, {3, 15}, {7, 9}, {8, 4}, {11, 2}, {15, 3}};
  for (const Case& c : cases) {
    VORN_GPIO_InitAlternate(GPIOB, static_cast<uint16_t>(1u << c.pin), VORN_GPIO_OType_PP,
                            VORN_GPIO_PuPd_NOPULL, VORN_GPIO_Speed_High, c.af);
  }
  sim::Gpio& port = board.gpio(kPortB);
  uint32_t afrl = 0, afrh = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pin);
    EXPECT_EQ(port.alternate(c.pin), c.af);
    EXPECT_EQ(port.mode(c.pin), 2u);
    (c.pin < 8 ? afrl : afrh) |= static_cast<uint32_t>(c.af) << ((c.pin & 7) * 4);
  }
  EXPECT_EQ(GPIOB->AFR[0], afrl);
  EXPECT_EQ(GPIOB->AFR[1], afrh);
}

TEST_F(GpioSetUp, OneMaskGivesEveryPinTheSameSettingsAndLeavesTheOthers) {
  sim::Gpio& port = board.gpio(kPortD);
  VORN_GPIO_InitAlternate(GPIOD, 1u << 0, VORN_GPIO_OType_PP, VORN_GPIO_PuPd_DOWN, VORN_GPIO_Speed_Low, 7);
  const uint16_t mask = (1u << 12) | (1u << 13) | (1u << 14) | (1u << 15) | (1u << 5);
  VORN_GPIO_InitAlternate(GPIOD, mask, VORN_GPIO_OType_OD, VORN_GPIO_PuPd_UP, VORN_GPIO_Speed_Medium, 2);
  for (int pin : {5, 12, 13, 14, 15}) {
    SCOPED_TRACE(pin);
    EXPECT_EQ(port.mode(pin), 2u);
    EXPECT_EQ(port.alternate(pin), 2u);
    EXPECT_TRUE(port.open_drain(pin));
    EXPECT_EQ(port.pull(pin), 1u);
    EXPECT_EQ(port.speed(pin), 1u);
  }
  // Pin 0 keeps what its own call set.
  EXPECT_EQ(port.mode(0), 2u);
  EXPECT_EQ(port.alternate(0), 7u);
  EXPECT_FALSE(port.open_drain(0));
  EXPECT_EQ(port.pull(0), 2u);
  EXPECT_EQ(port.speed(0), 0u);
  // Untouched pins stay at reset: input, no pull.
  for (int pin : {1, 4, 6, 11}) {
    EXPECT_EQ(port.mode(pin), 0u);
    EXPECT_EQ(port.pull(pin), 0u);
  }
}

TEST_F(GpioSetUp, ASecondSetUpOverwritesEveryField) {
  sim::Gpio& port = board.gpio(kPortB);
  VORN_GPIO_InitAlternate(GPIOB, 1u << 9, VORN_GPIO_OType_OD, VORN_GPIO_PuPd_UP, VORN_GPIO_Speed_High, 15);
  VORN_GPIO_InitAlternate(GPIOB, 1u << 9, VORN_GPIO_OType_PP, VORN_GPIO_PuPd_DOWN, VORN_GPIO_Speed_Low, 3);
  EXPECT_EQ(port.alternate(9), 3u);
  EXPECT_FALSE(port.open_drain(9));
  EXPECT_EQ(port.pull(9), 2u);
  EXPECT_EQ(port.speed(9), 0u);
  EXPECT_EQ(GPIO_UsedPins[kPortB], 1u << 9);
}

TEST_F(GpioSetUp, InputAndAnalogModesLeaveOutputTypeAndSpeedAlone) {
  sim::Gpio& port = board.gpio(kPortE);
  VORN_GPIO_InitAlternate(GPIOE, 0x0003, VORN_GPIO_OType_OD, VORN_GPIO_PuPd_UP, VORN_GPIO_Speed_Fast, 5);
  VORN_GPIO_INT_Init(GPIOE, 0x0001, VORN_GPIO_Mode_IN, VORN_GPIO_OType_PP, VORN_GPIO_PuPd_DOWN, VORN_GPIO_Speed_Low);
  VORN_GPIO_INT_Init(GPIOE, 0x0002, VORN_GPIO_Mode_AN, VORN_GPIO_OType_PP, VORN_GPIO_PuPd_NOPULL, VORN_GPIO_Speed_Low);
  EXPECT_EQ(port.mode(0), 0u);
  EXPECT_EQ(port.mode(1), 3u);
  EXPECT_EQ(port.pull(0), 2u);
  EXPECT_EQ(port.pull(1), 0u);
  for (int pin : {0, 1}) {
    EXPECT_TRUE(port.open_drain(pin));
    EXPECT_EQ(port.speed(pin), 2u);
  }
  VORN_GPIO_INT_Init(GPIOE, 0x0001, VORN_GPIO_Mode_OUT, VORN_GPIO_OType_PP, VORN_GPIO_PuPd_NOPULL, VORN_GPIO_Speed_Low);
  EXPECT_EQ(port.mode(0), 1u);
  EXPECT_FALSE(port.open_drain(0));
  EXPECT_EQ(port.speed(0), 0u);
}

TEST_F(GpioSetUp, RegistryRecordsConfiguredPinsPerPort) {
  VORN_GPIO_InitAlternate(GPIOB, (1u << 6) | (1u << 7), VORN_GPIO_OType_OD, VORN_GPIO_PuPd_UP,
                          VORN_GPIO_Speed_Medium, 4);
  EXPECT_EQ(GPIO_UsedPins[kPortB], 0x00C0);
  for (int i = 0; i < VORN_GPIO_PORTS; ++i) {
    if (i != kPortB) {
      EXPECT_EQ(GPIO_UsedPins[i], 0) << i;
    }
  }
  VORN_GPIO_InitAlternate(GPIOA, 1u << 8, VORN_GPIO_OType_PP, VORN_GPIO_PuPd_NOPULL, VORN_GPIO_Speed_High, 1);
  EXPECT_EQ(GPIO_UsedPins[kPortA], 0x0100);
  EXPECT_EQ(GPIO_UsedPins[kPortB], 0x00C0);
  VORN_GPIO_INT_Init(GPIOB, 1u << 6, VORN_GPIO_Mode_IN, VORN_GPIO_OType_PP, VORN_GPIO_PuPd_NOPULL, VORN_GPIO_Speed_Low);
  EXPECT_EQ(GPIO_UsedPins[kPortB], 0x00C0);
}

}  // namespace
