// A bus master for the HD44780 model alone: the test drives port D register by register with
// chosen timings, as firmware would, and advances the clock itself.
#pragma once

#include <cstdint>

#include "board/lcd_wiring.h"
#include "board/stm32f407.h"
#include "devices/hd44780.h"
#include "core/time.h"

namespace lcdtest {

using sim::ns;
using sim::us;
constexpr uint32_t kGpiod = 0x40020C00u, kRccAhb1enr = 0x40023830u;
constexpr uint32_t kModer = 0x00, kIdr = 0x10, kBsrr = 0x18;
constexpr int kRs = 0, kRw = 2, kE = 4;
constexpr int kData[4] = {1, 3, 5, 7};

// How the test's bus master times a nibble transfer.
struct Timing {
  sim::Picos setup = ns(100);        // RS/RW to E rising
  sim::Picos high = ns(500);         // E high
  sim::Picos low = ns(600);          // E low after the pulse
  sim::Picos data_before_fall = ns(400);
  sim::Picos sample_after_rise = ns(400);
};

class Master {
 public:
  explicit Master(sim::Stm32f407& board) : board_(board) {
    board_.bus().write(kRccAhb1enr, 4, 1u << 3);
    set_data_output(true);
    uint32_t moder = board_.bus().read(kGpiod + kModer, 4);
    for (int pin : {kRs, kRw, kE}) moder |= 1u << (2 * pin);
    board_.bus().write(kGpiod + kModer, 4, moder);
  }
  void wait(sim::Picos t) { board_.clock().advance_to(board_.clock().now() + t); }
  void line(int pin, bool high) { board_.bus().write(kGpiod + kBsrr, 4, high ? 1u << pin : 1u << (pin + 16)); }
  bool input(int pin) { return (board_.bus().read(kGpiod + kIdr, 4) >> pin) & 1u; }
  void set_data_output(bool out) {
    uint32_t moder = board_.bus().read(kGpiod + kModer, 4);
    for (int pin : kData) moder = (moder & ~(3u << (2 * pin))) | ((out ? 1u : 0u) << (2 * pin));
    board_.bus().write(kGpiod + kModer, 4, moder);
  }
  void select(bool rs, bool rw) {
    line(kRs, rs);
    line(kRw, rw);
  }
  void write_nibble(bool rs, uint8_t nibble, const Timing& t = {}) {
    select(rs, false);
    wait(t.setup);
    line(kE, true);
    wait(t.high - t.data_before_fall);
    for (int bit = 0; bit < 4; ++bit) line(kData[bit], (nibble >> bit) & 1u);
    wait(t.data_before_fall);
    line(kE, false);
    wait(t.low);
  }
  uint8_t read_nibble(bool rs, const Timing& t = {}) {
    select(rs, true);
    wait(t.setup);
    line(kE, true);
    wait(t.sample_after_rise);
    uint8_t nibble = 0;
    for (int bit = 0; bit < 4; ++bit) nibble |= static_cast<uint8_t>(input(kData[bit]) << bit);
    wait(t.high > t.sample_after_rise ? t.high - t.sample_after_rise : 0);
    line(kE, false);
    wait(t.low);
    return nibble;
  }
  void write_byte(bool rs, uint8_t byte, const Timing& t = {}) {
    write_nibble(rs, byte >> 4, t);
    write_nibble(rs, byte & 0x0F, t);
  }
  uint8_t read_byte(bool rs, const Timing& t = {}) {
    set_data_output(false);
    const uint8_t high = read_nibble(rs, t);
    const uint8_t value = static_cast<uint8_t>((high << 4) | read_nibble(rs, t));
    set_data_output(true);
    return value;
  }
  // Command, then the datasheet's execution time.
  void command(uint8_t byte, sim::Picos exec = us(40)) {
    write_byte(false, byte);
    wait(exec);
  }
  // Writes a command, then polls the busy flag as the firmware does (bounded).
  void command_polled(uint8_t byte) {
    write_byte(false, byte);
    for (int poll = 0; poll < 1000 && (read_byte(false) & 0x80) != 0; ++poll) {
    }
  }
  void data_polled(uint8_t byte) {
    write_byte(true, byte);
    for (int poll = 0; poll < 1000 && (read_byte(false) & 0x80) != 0; ++poll) {
    }
  }
  // The datasheet's start-up by instruction, into 4-bit two-line mode.
  void start_up() {
    wait(sim::ms(40));  // after VCC reaches 2.7 V
    for (int i = 0; i < 3; ++i) {
      write_nibble(false, 0x3);
      wait(sim::us(4100));
    }
    write_nibble(false, 0x2);
    wait(us(40));
    command(0x28);
    command(0x0C);
    command(0x01, us(1600));
    command(0x06);
  }

 private:
  sim::Stm32f407& board_;
};

// The chip with the display on port D and the test as its bus master.
struct ModelBoard {
  sim::Stm32f407 board;
  sim::Hd44780 lcd{board.gpio(sim::kLcdPort), sim::kLcdPins, board.clock(), board.diagnostics()};
  Master master{board};
};

}  // namespace lcdtest
