// An HD44780 character LCD module with a 16x2 panel, on the pins of one GPIO port: the pin bus
// (hd44780_bus.h: nibbles, E edges, the bus timing checks) in front of the controller
// (hd44780_controller.h: the instruction set, DDRAM, address counter, busy time, power-on reset
// and initialisation by instruction), as a display driver splits transport from protocol.
//
// The module is powered with the board, at construction. A reset of the MCU alone does not
// reach it: it keeps its state, half a byte included; only power_cycle() resets it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "../core/clock.h"
#include "../core/diagnostics.h"
#include "../periph/gpio.h"
#include "hd44780_bus.h"
#include "hd44780_controller.h"

namespace sim {

class Hd44780 {
 public:
  static constexpr int kColumns = Hd44780Controller::kColumns;
  static constexpr int kRows = Hd44780Controller::kRows;
  static constexpr int kLineLength = Hd44780Controller::kLineLength;
  using Attachment = Hd44780Bus::Attachment;
  using TransferKind = Hd44780Controller::TransferKind;
  using Transfer = Hd44780Controller::Transfer;
  static constexpr size_t kTransferLog = Hd44780Controller::kTransferLog;

  Hd44780(Gpio& port, Hd44780Pins pins, Clock& clock, Diagnostics& diagnostics,
          Attachment attachment = Attachment::kConnected, Hd44780Timing timing = {},
          Hd44780ExecutionTimes times = {});
  Hd44780(const Hd44780&) = delete;
  Hd44780& operator=(const Hd44780&) = delete;

  // The module's cable comes loose: from now on it behaves as kMissing.
  void disconnect();
  // The module's supply goes off and on again now (the MCU-only reset does not do this).
  void power_cycle();
  // The controller's RC oscillator: execution times scale with 270 kHz / hz.
  void set_oscillator_hz(double hz) { controller_.set_oscillator_hz(hz); }

  // What a person sees: two rows of 16 characters, blank cells as spaces, nothing while the
  // display is off or absent.
  std::array<std::string, kRows> rows() const { return Hd44780Controller::as_rows(shown_); }
  // The same, as fixed rows of characters (cheap to keep and compare).
  using Glass = Hd44780Controller::Glass;
  const Glass& glass() const { return shown_; }
  // Called after every change of what rows() returns.
  void on_change(std::function<void()> listener) { on_change_ = std::move(listener); }

  const Hd44780Controller& controller() const { return controller_; }
  // Controller state, for tests.
  bool busy() const { return controller_.busy(); }
  bool four_bit() const { return controller_.four_bit(); }
  bool two_lines() const { return controller_.two_lines(); }
  bool large_font() const { return controller_.large_font(); }
  bool display_on() const { return controller_.display_on(); }
  bool cursor_on() const { return controller_.cursor_on(); }
  bool blink_on() const { return controller_.blink_on(); }
  bool increment() const { return controller_.increment(); }
  bool shift_on_write() const { return controller_.shift_on_write(); }
  int display_shift() const { return controller_.display_shift(); }
  uint8_t address_counter() const { return controller_.address_counter(); }
  bool addressing_cgram() const { return controller_.addressing_cgram(); }
  bool holds_half_byte() const { return controller_.holds_half_byte(); }
  uint8_t ddram(uint8_t address) const { return controller_.ddram(address); }
  uint8_t cgram(uint8_t address) const { return controller_.cgram(address); }

  // Counters of completed byte transfers.
  uint64_t status_reads() const { return controller_.status_reads(); }
  uint64_t bytes_written() const { return controller_.bytes_written(); }
  uint64_t data_written() const { return controller_.data_written(); }
  // The latest transfers, oldest first (up to kTransferLog of them).
  const std::deque<Transfer>& transfers() const { return controller_.transfers(); }
  void clear_transfers() { controller_.clear_transfers(); }

 private:
  void rows_may_have_changed();
  const Glass& glass_now() const { return bus_.connected() ? controller_.glass() : Hd44780Controller::kBlankGlass; }

  Hd44780Controller controller_;
  Hd44780Bus bus_;
  Glass shown_;
  std::function<void()> on_change_;
};

}  // namespace sim
