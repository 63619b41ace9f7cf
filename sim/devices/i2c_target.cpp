#include "i2c_target.h"

namespace sim {

I2cTarget::I2cTarget(Clock& clock, OpenDrainLine& scl, OpenDrainLine& sda, uint8_t address7, I2cDevice& device)
    : clock_(clock),
      scl_(scl),
      sda_(sda),
      scl_driver_(scl.add_driver()),
      sda_driver_(sda.add_driver()),
      address_(address7),
      device_(device) {}

I2cTarget::~I2cTarget() {
  if (stretch_end_) clock_.cancel(*stretch_end_);
  scl_.pull_low(scl_driver_, false);
  sda_.pull_low(sda_driver_, false);
}

void I2cTarget::hold_scl(bool hold) { scl_.pull_low(scl_driver_, hold); }

void I2cTarget::sda_changed(bool level) {
  // SDA changing while SCL is high is a condition: falling START, rising STOP.
  if (!scl_.level()) return;
  if (level) {
    stop();
  } else {
    start();
  }
}

void I2cTarget::start() {
  if (selected_) device_.stop();  // a repeated START ends the transfer
  selected_ = false;
  drive_sda_low(false);
  state_ = State::Address;
  shift_ = 0;
  bits_ = 0;
}

void I2cTarget::stop() {
  if (selected_) device_.stop();
  selected_ = false;
  drive_sda_low(false);
  state_ = State::Idle;
}

void I2cTarget::scl_changed(bool level) {
  if (level) {
    // Rising: the receiver samples SDA.
    switch (state_) {
      case State::Address:
      case State::Write:
        if (bits_ < 8) {
          shift_ = static_cast<uint8_t>(shift_ << 1 | (sda_.level() ? 1 : 0));
          ++bits_;
        }
        break;
      case State::ReadAck: master_ack_ = !sda_.level(); break;
      default: break;
    }
    return;
  }
  // Falling: the transmitter changes SDA for the next bit.
  switch (state_) {
    case State::Address:
      if (bits_ < 8) break;
      if ((shift_ >> 1) == address_ && device_.address(shift_ & 1u)) {
        selected_ = true;
        reading_ = shift_ & 1u;
        drive_sda_low(true);
        state_ = State::AddressAck;
      } else {
        state_ = State::Ignore;
      }
      break;
    case State::Write:
      if (bits_ < 8) break;
      if (device_.write(shift_)) {
        drive_sda_low(true);
        state_ = State::WriteAck;
      } else {
        state_ = State::Ignore;
      }
      break;
    case State::AddressAck:
    case State::WriteAck:
      drive_sda_low(false);
      if (reading_) {
        state_ = State::Read;
        shift_ = device_.read();
        bits_ = 0;
        drive_bit();
      } else {
        state_ = State::Write;
        shift_ = 0;
        bits_ = 0;
      }
      stretch();
      break;
    case State::Read:
      if (++bits_ < 8) {
        drive_bit();
      } else {
        drive_sda_low(false);  // the master's acknowledge bit
        state_ = State::ReadAck;
      }
      break;
    case State::ReadAck:
      if (master_ack_) {
        state_ = State::Read;
        shift_ = device_.read();
        bits_ = 0;
        drive_bit();
        stretch();
      } else {
        state_ = State::Ignore;  // not acknowledged: the last byte; SDA stays released
      }
      break;
    case State::Idle:
    case State::Ignore: break;
  }
}

void I2cTarget::drive_bit() { drive_sda_low(((shift_ >> (7 - bits_)) & 1u) == 0); }

void I2cTarget::stretch() {
  const Picos hold = device_.stretch_after_ack();
  if (hold == 0) return;
  if (stretch_end_) clock_.cancel(*stretch_end_);
  hold_scl(true);
  stretch_end_ = clock_.schedule_in(hold, [this] {
    stretch_end_.reset();
    hold_scl(false);
  });
}

}  // namespace sim
