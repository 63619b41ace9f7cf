// A device on an I2C bus, at the bit level: it watches SCL and SDA for START and STOP, shifts
// the address and written bytes in on SCL rising, and drives its acknowledges and the bits it
// sends while SCL is low, changing SDA only on SCL falling (NXP UM10204, 3.1). What the bytes
// mean is left to a byte-level I2cDevice.
//
// A target keeps its state whatever the master does: a master that stops clocking in the middle
// of a byte it reads (a reset of the chip) leaves the target driving its present bit, and a 0
// holds SDA low until more SCL pulses move it on. After its last bit a target that sees no
// acknowledge lets go of SDA and waits for START or STOP.
#pragma once

#include <cstdint>
#include <optional>

#include "../core/clock.h"
#include "../core/open_drain_line.h"

namespace sim {

// What a device does with whole bytes; the target engine calls it at the acknowledge bits.
class I2cDevice {
 public:
  virtual ~I2cDevice() = default;
  // Its address went by with the direction bit; true to acknowledge.
  virtual bool address(bool read) = 0;
  // A byte the master wrote to it; true to acknowledge.
  virtual bool write(uint8_t byte) = 0;
  // The next byte it sends to the master.
  virtual uint8_t read() = 0;
  // The transfer it took part in ended: STOP, or a repeated START.
  virtual void stop() = 0;
  // Clock stretching: how long it holds SCL low after each acknowledge bit of a transfer it
  // takes part in (0: it does not stretch).
  virtual Picos stretch_after_ack() { return 0; }
};

class I2cTarget {
 public:
  I2cTarget(Clock& clock, OpenDrainLine& scl, OpenDrainLine& sda, uint8_t address7, I2cDevice& device);
  ~I2cTarget();
  I2cTarget(const I2cTarget&) = delete;
  I2cTarget& operator=(const I2cTarget&) = delete;

  // The lines changed level (the bus tells every target).
  void scl_changed(bool level);
  void sda_changed(bool level);

  // Holds SCL low (true) or lets go of it: a device stretching the clock.
  void hold_scl(bool hold);
  bool holds_scl() const { return scl_.pulls_low(scl_driver_); }
  bool holds_sda() const { return sda_.pulls_low(sda_driver_); }
  uint8_t address() const { return address_; }
  I2cDevice& device() { return device_; }
  // In a transfer, addressed.
  bool selected() const { return selected_; }

 private:
  enum class State {
    Idle,        // waiting for START
    Address,     // shifting the address byte in
    AddressAck,  // driving the acknowledge of its address
    Write,       // shifting a written byte in
    WriteAck,    // driving the acknowledge of a written byte
    Read,        // driving the bits of a byte to the master
    ReadAck,     // SDA released for the master's acknowledge
    Ignore,      // not addressed, or done: waiting for START or STOP
  };

  void start();
  void stop();
  void drive_sda_low(bool low) { sda_.pull_low(sda_driver_, low); }
  void drive_bit();
  void stretch();

  Clock& clock_;
  OpenDrainLine& scl_;
  OpenDrainLine& sda_;
  int scl_driver_, sda_driver_;
  uint8_t address_;
  I2cDevice& device_;

  State state_ = State::Idle;
  bool selected_ = false;
  bool reading_ = false;
  uint8_t shift_ = 0;
  int bits_ = 0;  // bits shifted in, or bits of the byte already sent
  bool master_ack_ = false;
  std::optional<Clock::EventId> stretch_end_;
};

}  // namespace sim
