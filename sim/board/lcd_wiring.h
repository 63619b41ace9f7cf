// Where the arm's 16x2 LCD is wired: port D, 4-bit bus, RW connected for busy-flag reads.
#pragma once

#include "../devices/hd44780.h"

namespace sim {

constexpr int kLcdPort = 3;  // GPIOD
constexpr Hd44780Pins kLcdPins{.rs = 0, .rw = 2, .e = 4, .data = {1, 3, 5, 7}};

}  // namespace sim
