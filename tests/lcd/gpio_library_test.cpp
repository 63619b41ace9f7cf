// The peripheral-library GPIO calls on the port model: what the driver (and others) rely on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stm32f4xx_gpio.h"
#include "tests/support/attached_board.h"

namespace lcdtest {
namespace {

struct PortD : test_support::AttachedBoard {
  PortD() { RCC->AHB1ENR = RCC_AHB1ENR_GPIODEN; }
  sim::Gpio& d = port('D');
};

TEST(GpioLibrary, InitConfiguresOnlyTheMaskedPins) {
  PortD p;
  GPIO_InitTypeDef other{GPIO_Pin_12, GPIO_Mode_AF, GPIO_Speed_100MHz, GPIO_OType_OD, GPIO_PuPd_UP};
  GPIO_Init(GPIOD, &other);
  GPIO_InitTypeDef lines{0xBF, GPIO_Mode_OUT, GPIO_Speed_50MHz, GPIO_OType_PP, GPIO_PuPd_NOPULL};
  GPIO_Init(GPIOD, &lines);
  for (int pin = 0; pin < 16; ++pin) {
    SCOPED_TRACE(pin);
    if ((0xBF >> pin) & 1) {
      EXPECT_EQ(p.d.mode(pin), 1u);
      EXPECT_EQ(p.d.speed(pin), 2u);
      EXPECT_FALSE(p.d.open_drain(pin));
      EXPECT_EQ(p.d.pull(pin), 0u);
    } else if (pin == 12) {
      EXPECT_EQ(p.d.mode(pin), 2u);
      EXPECT_EQ(p.d.speed(pin), 3u);
      EXPECT_TRUE(p.d.open_drain(pin));
      EXPECT_EQ(p.d.pull(pin), 1u);
    } else {
      EXPECT_EQ(p.d.mode(pin), 0u);
    }
  }
  // Input mode sets mode and pull, and leaves output type and speed as they were.
  GPIO_InitTypeDef in{GPIO_Pin_12, GPIO_Mode_IN, GPIO_Speed_2MHz, GPIO_OType_PP, GPIO_PuPd_DOWN};
  GPIO_Init(GPIOD, &in);
  EXPECT_EQ(p.d.mode(12), 0u);
  EXPECT_EQ(p.d.pull(12), 2u);
  EXPECT_EQ(p.d.speed(12), 3u);
  EXPECT_TRUE(p.d.open_drain(12));
}

// The port's configuration registers in the order a call touches them: "r MODER", "w MODER"...
class ConfigAccesses {
 public:
  explicit ConfigAccesses(sim::Stm32f407& board) {
    board.bus().set_observer([this](const sim::BusAccess& a) {
      constexpr uint32_t kPortD = 0x40020C00u;
      static const char* const kNames[] = {"MODER", "OTYPER", "OSPEEDR", "PUPDR"};
      if (a.address < kPortD || a.address >= kPortD + 0x10) return;
      log.push_back(std::string(a.write ? "w " : "r ") + kNames[(a.address - kPortD) / 4]);
    });
  }
  std::vector<std::string> log;
};

// Every pin of the mask in one read-modify-write a register, the pull before the mode (a pin
// turned to input never floats without its pull); input mode leaves type and speed alone. A
// call costs the same whatever the mask, so the display's busy poll can turn its lines cheaply.
TEST(GpioLibrary, InitChangesEachRegisterOnceForAllPinsPullFirst) {
  PortD p;
  GPIO_InitTypeDef other{GPIO_Pin_0 | GPIO_Pin_15, GPIO_Mode_OUT, GPIO_Speed_100MHz, GPIO_OType_OD, GPIO_PuPd_DOWN};
  GPIO_Init(GPIOD, &other);
  struct {
    GPIO_InitTypeDef init;
    std::vector<std::string> accesses;
  } cases[] = {
      {{0xAA, GPIO_Mode_IN, GPIO_Speed_50MHz, GPIO_OType_PP, GPIO_PuPd_UP}, {"r PUPDR", "w PUPDR", "r MODER", "w MODER"}},
      {{0xAA, GPIO_Mode_OUT, GPIO_Speed_50MHz, GPIO_OType_PP, GPIO_PuPd_NOPULL},
       {"r PUPDR", "w PUPDR", "r MODER", "w MODER", "r OTYPER", "w OTYPER", "r OSPEEDR", "w OSPEEDR"}},
      {{0x7FFE, GPIO_Mode_AF, GPIO_Speed_25MHz, GPIO_OType_OD, GPIO_PuPd_DOWN},
       {"r PUPDR", "w PUPDR", "r MODER", "w MODER", "r OTYPER", "w OTYPER", "r OSPEEDR", "w OSPEEDR"}},
      {{0, GPIO_Mode_OUT, GPIO_Speed_50MHz, GPIO_OType_PP, GPIO_PuPd_NOPULL}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.init.GPIO_Pin);
    ConfigAccesses seen(p.board);
    GPIO_Init(GPIOD, &c.init);
    EXPECT_EQ(seen.log, c.accesses);
    for (int pin = 0; pin < 16; ++pin) {
      if (((c.init.GPIO_Pin >> pin) & 1) == 0) continue;
      EXPECT_EQ(p.d.mode(pin), c.init.GPIO_Mode) << pin;
      EXPECT_EQ(p.d.pull(pin), c.init.GPIO_PuPd) << pin;
    }
    // PD0 and PD15 are outside every mask but the last (empty) one: they keep what they had.
    EXPECT_EQ(p.d.mode(0), 1u);
    EXPECT_EQ(p.d.mode(15), 1u);
    EXPECT_EQ(p.d.speed(15), 3u);
    EXPECT_TRUE(p.d.open_drain(0));
    EXPECT_EQ(p.d.pull(15), 2u);
  }
  // The last alternate-function set-up reached every pin of its mask, the ends included.
  for (int pin : {1, 7, 14}) {
    EXPECT_EQ(p.d.speed(pin), 1u) << pin;
    EXPECT_TRUE(p.d.open_drain(pin)) << pin;
  }
}

TEST(GpioLibrary, WriteBitTreatsAnyNonZeroValueAsHighAndTouchesOnlyItsPins) {
  PortD p;
  GPIO_InitTypeDef out{0xFFFF, GPIO_Mode_OUT, GPIO_Speed_50MHz, GPIO_OType_PP, GPIO_PuPd_NOPULL};
  GPIO_Init(GPIOD, &out);
  GPIO_SetBits(GPIOD, GPIO_Pin_9 | GPIO_Pin_15);
  for (unsigned value : {1u, 2u, 4u, 8u}) {
    GPIO_WriteBit(GPIOD, GPIO_Pin_3, static_cast<BitAction>(value));
    EXPECT_TRUE(p.d.level(3)) << value;
    GPIO_WriteBit(GPIOD, GPIO_Pin_3, Bit_RESET);
    EXPECT_FALSE(p.d.level(3));
  }
  GPIO_WriteBit(GPIOD, GPIO_Pin_0 | GPIO_Pin_2, Bit_SET);
  GPIO_ResetBits(GPIOD, GPIO_Pin_0 | GPIO_Pin_9);
  EXPECT_EQ(p.d.odr(), uint32_t{GPIO_Pin_2 | GPIO_Pin_15});
}

TEST(GpioLibrary, ReadInputDataBitGivesThePinsLevel) {
  PortD p;
  GPIO_InitTypeDef in{GPIO_Pin_5 | GPIO_Pin_7, GPIO_Mode_IN, GPIO_Speed_50MHz, GPIO_OType_PP, GPIO_PuPd_NOPULL};
  GPIO_Init(GPIOD, &in);
  p.d.drive(5, true);
  p.d.drive(7, false);
  EXPECT_EQ(GPIO_ReadInputDataBit(GPIOD, GPIO_Pin_5), 1);
  EXPECT_EQ(GPIO_ReadInputDataBit(GPIOD, GPIO_Pin_7), 0);
  p.d.drive(7, true);
  EXPECT_EQ(GPIO_ReadInputDataBit(GPIOD, GPIO_Pin_7), 1);
}

}  // namespace
}  // namespace lcdtest
