// The board's corners: what a datasheet gives as a range (crystal start-up, the display's
// oscillator, the I2C lines' pull-ups and capacitance), chosen per run. The defaults are the
// datasheets' typical values; the suite also runs the worst cases.
//
// As text, one KEY=VALUE each (quilmor-sim --board, the scenario action `board`):
//   hse-startup=2ms       crystal start-up after HSEON (DS8626 tSU(HSE), 2 ms typical)
//   hse=absent            no crystal fitted (or a dead one): HSERDY never comes
//   pll-lock=100us        main PLL lock time (DS8626 tLOCK)
//   lcd-osc=270kHz        HD44780 oscillator (HD44780U: 190..350 kHz at 5 V with Rf 91 kOhm)
//   i2c-pullup=internal   SCL/SDA pull-ups: the pins' own (30..50 kOhm), or a resistor: 4.7k, 2200
//   i2c-capacitance=50pF  capacitance of each I2C line
//   nunchuk-timing=strict the Nunchuk's stricter gaps that single reports show (off by default)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../core/time.h"
#include "../devices/hd44780_controller.h"
#include "../periph/rcc.h"

namespace sim {

struct BoardSettings {
  Picos hse_startup = Rcc::kDefaultHseStartup;
  bool hse_present = true;
  Picos pll_lock = Rcc::kDefaultPllLock;
  double lcd_osc_hz = Hd44780Controller::kNominalOscillatorHz;
  std::optional<double> i2c_pullup_ohms;  // nullopt: the GPIO's internal pull-ups
  double i2c_capacitance_pf = 50.0;
  bool nunchuk_strict_timing = false;

  bool operator==(const BoardSettings&) const = default;

  // Applies one "KEY=VALUE"; returns what is wrong with it, or nullopt.
  std::optional<std::string> apply(std::string_view key_value);
  // Every setting as "KEY=VALUE", in the order above (for a trace or a log).
  std::vector<std::string> describe() const;
};

// The keys `apply` knows, for messages: "hse-startup, hse, pll-lock, ...".
std::string board_setting_keys();

}  // namespace sim
