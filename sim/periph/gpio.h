// One GPIO port (RM0090 section 8): mode, output type, speed, pull, input and output data,
// bit set/reset, lock and alternate-function registers, and the level of each of its 16 pins.
//
// A pin's level: in output mode the ODR bit (open drain: only pulls low); in alternate-function
// mode the peripheral signal connected for the AF number in AFR (unconnected reads low); in
// input or analog mode whatever an external device drives, else the pull, else the line's idle
// level (a model option: floating lines read low unless set otherwise).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../core/clock.h"
#include "../core/diagnostics.h"
#include "../core/peripheral.h"
#include "../core/signal.h"

namespace sim {

class Gpio : public WordPeripheral {
 public:
  static constexpr int kPins = 16;
  // `port` is 0 for A, 1 for B, ...: it selects the reset values of the debug pins on A and B.
  Gpio(int port, Clock& clock, Diagnostics& diagnostics, ClockGate clock_enabled);

  // The pin as a line that devices watch (a servo on PD12, the HD44780's E on PD4).
  Signal& pin(int n) { return pins_[n]; }
  bool level(int n) const { return pins_[n].level(); }

  // A device drives the pin (true/false) or releases it (nullopt).
  void drive(int n, std::optional<bool> level);
  // Level of an undriven input without pull: what the board's wiring leaves there.
  void set_idle_level(int n, bool level);
  // The chip itself drives the pin: output or AF mode, and not an open-drain output at 1.
  bool chip_drives(int n) const;
  // What the chip does to the pin: false = drives it low, true = drives it high, nullopt =
  // released (input or analog mode, an open-drain output at 1, an alternate function with no
  // output connected or, open drain, at 1).
  std::optional<bool> chip_output(int n) const;
  // Called with the pin's number whenever its chip_output() or its pull may have changed.
  void on_output_change(std::function<void(int pin)> listener) { output_listeners_.push_back(std::move(listener)); }
  // Connects a peripheral output (a timer channel) to the pin for alternate function `af`.
  void connect_alternate(int n, unsigned af, Signal& source);

  unsigned mode(int n) const { return (moder_ >> (2 * n)) & 3u; }
  unsigned alternate(int n) const { return (afr_[n >> 3] >> ((n & 7) * 4)) & 0xFu; }
  unsigned pull(int n) const { return (pupdr_ >> (2 * n)) & 3u; }
  bool open_drain(int n) const { return (otyper_ >> n) & 1u; }
  unsigned speed(int n) const { return (ospeedr_ >> (2 * n)) & 3u; }
  uint32_t odr() const { return odr_; }

 protected:
  uint32_t read_word(uint32_t offset) override;
  void write_word(uint32_t offset, uint32_t value, uint32_t mask) override;

 private:
  void update(int n);
  void update_all();
  void update_pins(uint32_t pins);  // bit n set: recompute pin n
  char letter() const { return static_cast<char>('A' + port_); }

  int port_;
  Clock& clock_;
  Diagnostics& diagnostics_;
  ClockGate clock_enabled_;
  uint32_t moder_, otyper_ = 0, ospeedr_, pupdr_, odr_ = 0, lckr_ = 0;
  std::array<uint32_t, 2> afr_{};
  std::array<Signal, kPins> pins_{};
  // The pins' levels as IDR shows them, kept by update() (the only writer of pins_): IDR is
  // polled far more often than pins change.
  uint32_t levels_ = 0;
  std::array<std::optional<bool>, kPins> external_{};
  std::array<bool, kPins> idle_{};
  // What on_output_change's listeners last heard: chip_output (-1 released) and the pull.
  std::array<int8_t, kPins> heard_output_{};
  std::array<uint8_t, kPins> heard_pull_{};
  std::vector<std::function<void(int)>> output_listeners_;
  // Peripheral outputs per pin and AF number.
  std::array<std::array<Signal*, 16>, kPins> alternates_{};
};

}  // namespace sim
