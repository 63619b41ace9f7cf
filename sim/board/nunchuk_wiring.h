// Where the arm's Nunchuk is wired: I2C1 on PB6 (SCL) and PB7 (SDA), no pull-ups of its own on
// the lines, answering at 0x52.
#pragma once

#include "../devices/nunchuk.h"
#include "stm32f407.h"

namespace sim {

constexpr int kNunchukI2c = 1;
constexpr int kNunchukPort = 1;  // GPIOB
constexpr int kNunchukScl = 6, kNunchukSda = 7;

inline void connect_nunchuk(Stm32f407& chip, Nunchuk& nunchuk) {
  I2c& bus = chip.i2c(kNunchukI2c);
  bus.wire(chip.gpio(kNunchukPort), kNunchukScl, chip.gpio(kNunchukPort), kNunchukSda);
  bus.attach(Nunchuk::kAddress, nunchuk);
}

}  // namespace sim
