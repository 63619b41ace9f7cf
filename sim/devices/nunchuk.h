// A Wii Nunchuk on I2C at 0x52: a 256-byte register space behind an auto-incrementing pointer
// (report at 0x00-0x05, calibration at 0x20-0x3F, identity at 0xFA-0xFF), the unencrypted
// handshake (0x55 to 0xF0, then a write to 0xFB), a report sampled whenever the pointer is set
// to 0x00, and a cable that can be pulled. A read with no request before it goes on from where
// the pointer stands (after the handshake: the identity bytes at 0xFC, then the report).
//
// Timing, once it has a clock (connect()). Nintendo publishes nothing; the figures come from
// people who measured their units:
// - conversion: the report a request asks for is in the registers 1 ms after the request; a
//   read sooner gets the one before. "a ~1 ms delay between sending the request byte (0x00)
//   and reading the data was required" (windmeadow.com, Nunchuk on a PIC24F). Always on.
// - strict only (set_strict_timing): after power-up it takes no handshake for 20 ms ("a ~20ms
//   delay prior to sending the initialization", same source), and for 5 ms after a report read
//   it misses any write: "There must be a delay of at least 5ms between the read (6 byte read)
//   and the write (1 byte of 0)" (forum.arduino.cc, "Arduino Zero Wii Nunchuck"; the symptom
//   there, every byte 0xFF, is what a missed request gives). One report each, hence opt-in.
// A violation is a diagnostic, and the Nunchuk does what the source saw (a stale report, a
// missed write). The handshake needs 0x55 in 0xF0, then any value in 0xFB (0x00 in the write-
// ups, 0x01 works as well); there is no minimum gap between the two writes: waveforms at
// 100 kHz show none (britishideas.com, "Reading a Wii Nunchuck Using I2C").
// The Nunchuk is a device: an MCU-only reset leaves all of this as it was.
//
// Report wire format:
//   byte 0    joystick X             byte 1   joystick Y
//   byte 2-4  acceleration X, Y, Z, count bits 9..2
//   byte 5    AZ<1:0> | AY<1:0> | AX<1:0> | BC | BZ      (buttons: 0 = held)
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "../core/clock.h"
#include "../core/diagnostics.h"
#include "../core/time.h"
#include "../periph/i2c.h"

namespace sim {

// What the Nunchuk needs from the master, as times.
struct NunchukTiming {
  Picos conversion = 0;       // request to report ready
  Picos power_up = 0;         // power to the first handshake write it takes
  Picos read_to_write = 0;    // end of a report read to the next write it hears

  static constexpr NunchukTiming usual() { return {ms(1), 0, 0}; }
  static constexpr NunchukTiming strict() { return {ms(1), ms(20), ms(5)}; }
};

class Nunchuk : public I2cDevice {
 public:
  static constexpr uint8_t kAddress = 0x52;
  using Report = std::array<uint8_t, 6>;

  // Without a clock it is timeless: every request is answered at once and nothing is checked.
  Nunchuk();
  Nunchuk(Clock& clock, Diagnostics& diagnostics);
  // Gives it time: its power comes on now, and its timing is checked from here on.
  void connect(Clock& clock, Diagnostics& diagnostics);
  // The stricter figures of the header comment (off: the usual ones).
  void set_strict_timing(bool strict) { timing_ = strict ? NunchukTiming::strict() : NunchukTiming::usual(); }
  const NunchukTiming& timing() const { return timing_; }

  // What the Nunchuk senses; it shows in the report sampled at the next request.
  void set_report(const Report& bytes);
  void set_stick(uint8_t x, uint8_t y);
  void set_accel(uint16_t x, uint16_t y, uint16_t z);  // 10-bit counts, 0..1023
  void set_buttons(bool c_held, bool z_held);
  // The report its present state gives.
  const Report& state() const { return state_; }

  // Unplugged it answers nothing; plugged back in it is powered up afresh and sends no report
  // until it has had its handshake again.
  void unplug();
  void plug();
  bool plugged() const { return plugged_; }
  bool initialised() const { return initialised_; }
  bool encrypted() const { return encrypted_; }
  uint8_t register_at(uint8_t reg) const { return registers_[reg]; }

  // Read transfers that delivered a whole report (six bytes from register 0x00).
  uint64_t report_reads() const { return report_reads_; }
  // Called at the end of each such read with its count (1 for the first).
  void on_report_read(std::function<void(uint64_t)> callback) { on_report_read_ = std::move(callback); }

  bool address(bool read) override;
  bool write(uint8_t byte) override;
  uint8_t read() override;
  void stop() override;

 private:
  void power_up();
  void sample();
  void store(uint8_t reg, uint8_t value);
  Picos now() const { return clock_ ? clock_->now() : 0; }
  // The conversion under way has finished by now: its report is in the registers.
  void finish_conversion();
  // False when the write that began now falls in a time the Nunchuk does not listen.
  bool hears_write();
  void report_once(const std::string& kind, const std::string& message);

  Clock* clock_ = nullptr;
  Diagnostics* diagnostics_ = nullptr;
  NunchukTiming timing_ = NunchukTiming::usual();
  Picos powered_at_ = 0;
  std::optional<Picos> last_report_read_;  // end of the last whole report read
  std::optional<Report> converting_;       // the report a request asked for, not yet ready
  Picos ready_at_ = 0;
  bool ignoring_ = false;                  // the write in progress is not heard
  std::set<std::string> reported_;

  Report state_{};
  std::array<uint8_t, 256> registers_{};
  bool plugged_ = true;
  bool unlocked_ = false;     // 0x55 written to 0xF0
  bool initialised_ = false;  // handshake complete: registers readable
  bool encrypted_ = false;    // set up the old way (0x00 to 0x40)
  uint8_t pointer_ = 0;

  // The transfer in progress.
  bool reading_ = false;
  bool pointer_written_ = false;
  uint8_t read_from_ = 0;
  unsigned bytes_read_ = 0;
  unsigned bytes_written_ = 0;

  uint64_t report_reads_ = 0;
  std::function<void(uint64_t)> on_report_read_;
};

}  // namespace sim
