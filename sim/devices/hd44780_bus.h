// The HD44780's pin bus: RS, RW, E and DB7-DB4 on the pins of one GPIO port. It latches a written
// nibble on E's falling edge and drives a read nibble while E is high (valid only after the
// data-output delay), and hands each nibble to the controller (hd44780_controller.h). It reports
// what the datasheet's bus timing forbids: E pulses too short or too close together, RS/RW or
// data not set up or held in time, RS/RW changed while E is high, and data lines driven by the
// MCU while the display drives them.
//
// Floating lines (a module whose data lines are not connected) are random levels taken at each
// E rising edge.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "../core/clock.h"
#include "../core/diagnostics.h"
#include "../periph/gpio.h"
#include "hd44780_controller.h"

namespace sim {

// Which pins of the port carry the display's lines.
struct Hd44780Pins {
  int rs, rw, e;
  std::array<int, 4> data;  // DB4 to DB7
};

// Bus timing limits, in the datasheet's slower (2.7-4.5 V) column; stated in time, they do not
// follow the oscillator.
struct Hd44780Timing {
  Picos enable_high_min = ns(450);   // PWEH
  Picos enable_cycle_min = ns(1000); // tcycE, rise to rise
  Picos address_setup_min = ns(60);  // tAS: RS, RW before E rises
  Picos address_hold_min = ns(20);   // tAH: RS, RW after E falls
  Picos data_setup_min = ns(195);    // tDSW: data before E falls
  Picos data_hold_min = ns(10);      // tH: data after E falls
  Picos data_delay_max = ns(360);    // tDDR: E rise to valid read data
};

class Hd44780Bus {
 public:
  enum class Attachment {
    kConnected,
    // No module on the connector: nothing answers, the data lines sit at their pull-ups.
    kMissing,
    // A module whose data lines are not connected: the MCU's inputs read noise, the display
    // gets nothing usable and stays blank.
    kFloatingData,
  };

  // Listens on the port's pins for as long as the port lives, so it must outlive any further
  // activity on them.
  Hd44780Bus(Gpio& port, Hd44780Pins pins, Clock& clock, Diagnostics& diagnostics, Hd44780Controller& controller,
             Attachment attachment, Hd44780Timing timing = {});
  ~Hd44780Bus();
  Hd44780Bus(const Hd44780Bus&) = delete;
  Hd44780Bus& operator=(const Hd44780Bus&) = delete;

  bool connected() const { return attachment_ == Attachment::kConnected; }
  // The module's cable comes loose: from now on it behaves as kMissing.
  void disconnect();
  // The display loses its supply: it stops driving the data lines.
  void release();

 private:
  void enable_rose();
  void enable_fell();
  void control_changed();
  void data_changed();
  void drive_data(std::optional<uint8_t> nibble);
  static void data_valid(void* self);  // tDDR after E rose for a read: the nibble read is valid
  void check_contention();
  void report(const std::string& message);
  uint8_t data_levels() const;

  Gpio& port_;
  Hd44780Pins pins_;
  Clock& clock_;
  Diagnostics& diagnostics_;
  Hd44780Controller& controller_;
  Attachment attachment_;
  Hd44780Timing timing_;

  bool enable_ = false;
  bool reading_ = false;  // E is high with RW high: the display drives the data lines
  bool read_rs_ = false;  // RS as E rose for the read
  uint8_t read_nibble_ = 0;  // what the read drives once valid
  std::optional<Picos> last_rise_, last_fall_;
  Picos control_changed_at_ = 0, data_changed_at_ = 0;
  bool last_fall_was_write_ = false;
  std::optional<Clock::EventId> data_valid_event_;
  bool driving_ = false;  // inside drive_data: pin changes are our own
  bool contention_reported_ = false;
  uint32_t noise_ = 0x2545F491u;  // floating lines
};

}  // namespace sim
