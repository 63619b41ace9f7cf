// One GPIO port (RM0090 section 8): mode, output type, speed, pull, input and output data,
// bit set/reset, lock and alternate-function registers, and the level of each of its 16 pins.
//
// The electrical model of a pin: the chip drives it high, drives it low, or releases it
// (chip_output). It drives it in output mode from ODR, and in alternate-function mode from the
// peripheral output selected by AFR while that output is enabled (a timer channel with CCxE
// set); an open-drain output at 1 and the input and analog modes release it. A released pin
// takes what an external device drives, else its pull-up or pull-down (PUPDR; analog mode
// disconnects them), else it floats: it keeps its last level (or the level the board's wiring
// gives a floating line, set_idle_level), and its Signal says it floats.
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
  // MODER's values (RM0090 8.4.1).
  static constexpr unsigned kModeOutput = 1, kModeAlternate = 2;
  // `port` is 0 for A, 1 for B, ...: it selects the reset values of the debug pins on A and B.
  Gpio(int port, Clock& clock, Diagnostics& diagnostics, ClockGate clock_enabled);

  // NRST: every register back to its reset value, so the pins are floating inputs (the debug
  // pins on A and B in their alternate functions with their pulls). What the devices drive
  // stays, and a floating pin keeps its level.
  void reset() override;

  // The pin as a line that devices watch (a servo on PD12, the HD44780's E on PD4).
  Signal& pin(int n) { return pins_[n]; }
  bool level(int n) const { return (levels_ >> n) & 1u; }

  // A device drives the pin (true/false) or releases it (nullopt).
  void drive(int n, std::optional<bool> level);
  // The level a floating pin shows (what the board's wiring leaves there); without one it
  // keeps its last level.
  void set_idle_level(int n, bool level);

  // What the chip does to the pin: false = drives it low, true = drives it high, nullopt =
  // released (input or analog mode, an open-drain output at 1, an alternate function whose
  // output is not enabled or, open drain, at 1).
  // Inline: every update of a pin asks it first.
  std::optional<bool> chip_output(int n) const {
    bool out;
    switch (mode(n)) {
      case kModeOutput:
        out = (odr_ >> n) & 1u;
        break;
      case kModeAlternate: {
        const Signal* source = alternates_[n][alternate(n)];
        // A peripheral output that is not enabled (or not modelled) leaves the pin alone.
        if (source == nullptr || source->floating()) return std::nullopt;
        out = source->level();
        break;
      }
      default:
        return std::nullopt;  // input, analog
    }
    if (out && open_drain(n)) return std::nullopt;
    return out;
  }
  bool chip_drives(int n) const { return chip_output(n).has_value(); }
  // Released by the chip, driven by no device and held by no pull resistor.
  bool floating(int n) const { return pins_[n].floating(); }
  // The pull that acts on the pin: PUPDR's field, 0 (none) in analog mode.
  unsigned active_pull(int n) const;
  // Called with the pin's number whenever its chip_output() or active_pull() changed.
  void on_output_change(std::function<void(int pin)> listener) { output_listeners_.push_back(std::move(listener)); }
  // The same as a plain call, given what the port worked out: `chip` as chip_output() (-1
  // released, 0 low, 1 high) and `pull` as active_pull(), for a listener that hears every edge
  // of a bus on the pins. The first, added before any callable, is told first as a plain call;
  // any other takes its turn as a callable.
  struct OutputCall {
    void (*changed)(void* self, Gpio& port, int pin, int8_t chip, unsigned pull) = nullptr;
    void* self = nullptr;
  };
  void on_output_change(OutputCall call);

  // Connects a peripheral output (a timer channel) to the pin for alternate function `af`.
  void connect_alternate(int n, unsigned af, Signal& source);
  // The same without subscribing to the output: its model calls alternate_changed() after each
  // change of it instead, a plain call (an I2C line's output changes at every edge of the bus).
  void route_alternate(int n, unsigned af, Signal& source);
  void alternate_changed(int n, unsigned af) {
    if (mode(n) == kModeAlternate && alternate(n) == af) update(n);
  }

  unsigned mode(int n) const { return (moder_ >> (2 * n)) & 3u; }
  unsigned alternate(int n) const { return (afr_[n >> 3] >> ((n & 7) * 4)) & 0xFu; }
  unsigned pull(int n) const { return (pupdr_ >> (2 * n)) & 3u; }
  bool open_drain(int n) const { return (otyper_ >> n) & 1u; }
  unsigned speed(int n) const { return (ospeedr_ >> (2 * n)) & 3u; }
  uint32_t odr() const { return odr_; }
  // MODER and AFRL (0) or AFRH (1) as they stand, for a model that checks its pins' set-up at
  // every edge with masks it worked out once.
  uint32_t moder() const { return moder_; }
  uint32_t afr(int half) const { return afr_[static_cast<size_t>(half)]; }

 protected:
  uint32_t read_word(uint32_t offset) override;
  void write_word(uint32_t offset, uint32_t value, uint32_t mask) override;

 private:
  void update(int n);
  void output_bit_changed(int n);  // ODR's bit n changed, nothing else
  [[gnu::always_inline]] inline void tell_output_listeners(int n);  // pin n's heard_output_/heard_pull_ just changed
  // A write to any register but ODR and BSRR, or to those with the port's clock off.
  [[gnu::noinline]] void write_setup(uint32_t offset, uint32_t value, uint32_t mask);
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
  std::array<std::optional<bool>, kPins> idle_{};
  // What on_output_change's listeners last heard: chip_output (-1 released) and active pull.
  std::array<int8_t, kPins> heard_output_{};
  std::array<uint8_t, kPins> heard_pull_{};
  OutputCall output_call_;
  std::vector<std::function<void(int)>> output_listeners_;
  // Peripheral outputs per pin and AF number.
  std::array<std::array<Signal*, 16>, kPins> alternates_{};
};

}  // namespace sim
