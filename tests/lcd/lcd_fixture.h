// A board with the arm's LCD on port D, and the firmware's driver attached to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "board/lcd_wiring.h"
#include "devices/hd44780.h"
#include "lcd_hd44780.h"
#include "stm32f4xx_gpio.h"
#include "tests/support/attached_board.h"

namespace lcdtest {

using Attachment = sim::Hd44780::Attachment;
using Kind = sim::Hd44780::TransferKind;

inline unsigned char* text(const char* s) { return reinterpret_cast<unsigned char*>(const_cast<char*>(s)); }

// The clock tree first, as in main: the core runs at 168 MHz from the PLL.
struct LcdBoard : test_support::ClockedBoard {
  explicit LcdBoard(Attachment wiring = Attachment::kConnected) : ClockedBoard(kCountedPassCycles) {
    lcd = std::make_unique<sim::Hd44780>(board.gpio(sim::kLcdPort), sim::kLcdPins, board.clock(),
                                         board.diagnostics(), wiring);
  }
  // The display is powered with the board, at time 0, and lcd_init's own counted waits cover
  // its start-up. The driver's waits are counted at 7 core cycles a pass, what a pass takes on
  // the core; natively the host charges only the pass's one register access, so it charges
  // that for every access.
  void init() { lcd_init(); }
  void power_up_and_init() { init(); }
  static constexpr uint64_t kCountedPassCycles = 7;

  std::vector<sim::Hd44780::Transfer> transfers() const {
    return {lcd->transfers().begin(), lcd->transfers().end()};
  }
  // Bytes the firmware wrote (instructions or data), in order.
  std::vector<uint8_t> written(Kind kind) const {
    std::vector<uint8_t> out;
    for (const auto& t : lcd->transfers())
      if (t.kind == kind) out.push_back(t.value);
    return out;
  }

  std::unique_ptr<sim::Hd44780> lcd;
};

}  // namespace lcdtest
