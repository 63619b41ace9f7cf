// A Wii Nunchuk on I2C at 0x52: a 256-byte register space behind an auto-incrementing pointer
// (report at 0x00-0x05, calibration at 0x20-0x3F, identity at 0xFA-0xFF), the unencrypted
// handshake (0x55 to 0xF0, then a write to 0xFB), a report sampled whenever the pointer is set
// to 0x00, and a cable that can be pulled.
//
// Report wire format:
//   byte 0    joystick X             byte 1   joystick Y
//   byte 2-4  acceleration X, Y, Z, count bits 9..2
//   byte 5    AZ<1:0> | AY<1:0> | AX<1:0> | BC | BZ      (buttons: 0 = held)
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "../periph/i2c.h"

namespace sim {

class Nunchuk : public I2cDevice {
 public:
  static constexpr uint8_t kAddress = 0x52;
  using Report = std::array<uint8_t, 6>;

  Nunchuk();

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
