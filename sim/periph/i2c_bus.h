// The two wires of an I2C bus, SCL and SDA, with what hangs on them: the chip's pins (whatever
// their GPIO set-up drives: the peripheral's open-drain output in AF4, ODR in output mode,
// nothing in input mode), the devices (each a bit-level target) and the pull-ups. Each line is
// the wired-AND of its drivers and rises through its pull-up and capacitance.
//
// Pull-ups: an external resistor (`pullup_ohms`), and the pin's own pull-up whenever PUPDR
// selects it (DS8626 RPU 30..50 kOhm; the typical 40 kOhm here), in parallel. With neither, a
// released line floats and keeps its level.
//
// Not wired to pins (a bare chip in a test), the peripheral's outputs are on the lines directly
// and the lines rise at once unless a pull-up is set.
//
// The bus checks every rise against the mode the master runs (UM10204: tr <= 1000 ns in
// standard mode, 300 ns in fast mode) and reports the first that is too slow, once per run, as
// a wiring finding: "wiring: ..." from the peripheral's name.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../core/clock.h"
#include "../core/diagnostics.h"
#include "../core/open_drain_line.h"
#include "../devices/i2c_target.h"
#include "gpio.h"

namespace sim {

class I2cBus {
 public:
  // DS8626 RPU: 30..50 kOhm, 40 kOhm typical.
  static constexpr double kInternalPullupOhms = 40'000.0;
  static constexpr double kDefaultCapacitancePf = 50.0;
  // UM10204 table 10: the longest rise time of standard and fast mode.
  static constexpr Picos kStandardRiseLimit = ns(1000), kFastRiseLimit = ns(300);
  // What a diagnostic of the wiring starts with.
  static constexpr const char* kWiringPrefix = "wiring:";

  I2cBus(std::string name, Clock& clock, Diagnostics& diagnostics);
  I2cBus(const I2cBus&) = delete;
  I2cBus& operator=(const I2cBus&) = delete;

  OpenDrainLine& scl() { return scl_; }
  OpenDrainLine& sda() { return sda_; }
  const OpenDrainLine& scl() const { return scl_; }
  const OpenDrainLine& sda() const { return sda_; }

  // The chip's pins on the lines. Their levels are fed back to the pins, so IDR reads the lines.
  void wire(Gpio& scl_port, int scl_pin, Gpio& sda_port, int sda_pin);
  bool wired() const { return scl_port_ != nullptr; }
  Gpio* scl_port() const { return scl_port_; }
  Gpio* sda_port() const { return sda_port_; }
  int scl_pin() const { return scl_pin_; }
  int sda_pin() const { return sda_pin_; }

  // The board's pull-up resistors (nullopt: none, only the pins' own) and each line's capacitance.
  void set_electrics(std::optional<double> pullup_ohms, double capacitance_pf);
  std::optional<double> external_pullup_ohms() const { return external_ohms_; }

  // The peripheral's outputs when the bus is not wired to pins (released = true).
  void drive_direct(bool scl_released, bool sda_released);

  void attach(uint8_t address7, I2cDevice& device);
  void detach(uint8_t address7);
  I2cTarget* target(uint8_t address7);

  // Told after every change of either line's level, by a plain call: the master hears every
  // edge of its bus.
  struct Listener {
    void* self = nullptr;
    void (*changed)(void* self) = nullptr;
  };
  void on_change(Listener listener) { change_listener_ = listener; }
  // What each line's rises reach (OpenDrainLine::declare_rises), told to the lines themselves:
  // asked at every rise, in one call.
  void declare_rises(OpenDrainLine::RiseReach scl, OpenDrainLine::RiseReach sda) {
    scl_.declare_rises(scl);
    sda_.declare_rises(sda);
  }
  // The longest rise time the master's mode allows, checked from now on.
  void set_rise_limit(Picos limit) { rise_limit_ = limit; }

 private:
  // A pin's chip output (-1 released, 0 low, 1 high) or active pull changed, as the port found
  // them (Gpio::OutputCall).
  static void chip_pin_changed(void* self, Gpio& port, int pin, int8_t chip, unsigned pull);
  void update_chip(OpenDrainLine& line, int driver, const Gpio& port, int pin, int8_t& pulls_heard);
  void update_chip(OpenDrainLine& line, int driver, int8_t chip, unsigned pull, int8_t& pulls_heard);
  [[gnu::noinline]] void set_pulls(OpenDrainLine& line, bool driven_high, unsigned pull, int8_t pulls, int8_t& pulls_heard);
  void line_changed(bool scl);
  void list_targets();
  // The lines' owner calls (OpenDrainLine::Owner), one per line.
  template <bool kScl>
  static void line_changed_call(void* self, bool);
  template <bool kScl>
  static void rising_call(void* self, Picos rise);
  void check_rise(const OpenDrainLine& line, Picos rise);

  std::string name_;
  Clock& clock_;
  Diagnostics& diagnostics_;
  OpenDrainLine scl_, sda_;
  int scl_chip_, sda_chip_;  // the chip's drivers on the lines
  // What each line's pull-up and pull-down were last set from: the pin's active pull, plus 4
  // while the chip drives it high (-1: to be set afresh). The pins change at every edge, their
  // pulls with a GPIO set-up or the board's electrics only.
  int8_t scl_pulls_ = -1, sda_pulls_ = -1;
  Gpio* scl_port_ = nullptr;
  Gpio* sda_port_ = nullptr;
  int scl_pin_ = -1, sda_pin_ = -1;
  std::optional<double> external_ohms_;
  double capacitance_pf_ = kDefaultCapacitancePf;
  std::map<uint8_t, std::unique_ptr<I2cTarget>> targets_;
  // The targets in address order, as every edge tells them (list_targets keeps it).
  std::vector<I2cTarget*> listening_;
  Listener change_listener_;
  Picos rise_limit_ = kStandardRiseLimit;
  bool wiring_reported_ = false;
};

// A finding of the wiring itself (see kWiringPrefix), the one a run may carry on a board that
// has only the pins' pull-ups.
bool is_wiring_finding(const Finding& finding);

}  // namespace sim
