// The I2C master's bus sequencing on the open-drain lines: START, STOP, each bit's low and high
// phases timed from the lines, arbitration, and the bytes they make. The register side is i2c.cpp.
#include <algorithm>

#include "i2c.h"
#include "i2c_registers.h"

namespace sim {

using namespace i2c_regs;

void I2c::schedule(Picos delay, void (I2c::*step)()) {
  if (pending_) clock_.cancel(*pending_);
  silent_sda_at_.reset();
  pending_ = clock_.schedule_in(delay, [this, step] {
    pending_.reset();
    (this->*step)();
  });
}

void I2c::log(I2cEvent event) {
  event.when = clock_.now();
  events_.push_back(event);
  if (events_.size() > kEventWindow) events_.pop_front();
  for (auto& observer : observers_) observer(event);
}

// Lines -------------------------------------------------------------------------------------

void I2c::drive_scl(bool released) {
  if (!released && scl_out_.level()) scl_fell_ = clock_.now();
  scl_out_.set(released);
  bus_.drive_direct(scl_out_.level(), sda_out_.level());
}

void I2c::drive_sda(bool released) {
  sda_out_.set(released);
  bus_.drive_direct(scl_out_.level(), sda_out_.level());
}

bool I2c::routed(const Gpio* port, int pin) const {
  return port->mode(pin) == kModeAlternate && port->alternate(pin) == kAlternateI2c;
}

// A pin in another mode gives the peripheral nothing: its input rests high.
bool I2c::scl_in() const {
  if (bus_.wired() && !routed(bus_.scl_port(), bus_.scl_pin())) return true;
  return bus_.scl().level();
}

bool I2c::sda_in() const {
  if (bus_.wired() && !routed(bus_.sda_port(), bus_.sda_pin())) return true;
  return bus_.sda().level();
}

void I2c::refresh_busy() {
  // A pin that became the bus's (AF4) while its line was low is a fall the peripheral has not
  // been told of: its view of the lines is brought up to date first, so that the line's rise
  // later counts as the edge it is.
  inputs_changed();
  if (clock_enabled_() && (!scl_in() || !sda_in())) busy_ = true;
}

void I2c::inputs_changed() {
  const bool scl = scl_in(), sda = sda_in();
  if (scl == scl_seen_ && sda == sda_seen_) return;
  const bool scl_rose = scl && !scl_seen_;
  const bool sda_rose = sda && !sda_seen_;
  scl_seen_ = scl;
  sda_seen_ = sda;
  if (!clock_enabled_()) return;
  if (!scl || !sda) busy_ = true;
  if (scl && sda_rose) stop_seen();
  if (scl_rose && waiting_high_) {
    waiting_high_ = false;
    high_reached();
  }
}

void I2c::stop_seen() {
  busy_ = false;
  last_stop_ = clock_.now();
  if (phase_ == Phase::Stopping) {
    stop_done();
  } else if (phase_ == Phase::StartWait) {
    begin_start(false);
  }
}

// START / STOP ------------------------------------------------------------------------------

void I2c::begin_start(bool repeated) {
  check_timing();
  check_pins();
  repeated_ = repeated;
  if (repeated) {
    sr1_ &= static_cast<uint16_t>(~(SR1_BTF | SR1_TXE));
    sr2_ &= static_cast<uint16_t>(~SR2_TRA);
    dr_full_ = false;
    // From SCL low: SDA released in the low period, SCL up, then the START condition.
    phase_ = Phase::Starting;
    op_ = Op::Restart;
    begin_low_phase();
    return;
  }
  refresh_busy();
  if (busy_) {
    phase_ = Phase::StartWait;  // until a STOP frees the bus
    return;
  }
  phase_ = Phase::Starting;
  // The bus free time after a STOP (tBUF) is a low period.
  Picos wait = 0;
  if (last_stop_ && *last_stop_ + low_time() > clock_.now()) wait = *last_stop_ + low_time() - clock_.now();
  schedule(wait, &I2c::start_condition);
}

void I2c::start_condition() {
  refresh_busy();
  if (busy_) {
    phase_ = Phase::StartWait;
    return;
  }
  // SDA falls while SCL is high; SCL follows a high period later (tHD;STA).
  drive_sda(false);
  schedule(high_time(), &I2c::start_scl_low);
}

void I2c::restart_sda_low() {
  drive_sda(false);
  schedule(high_time(), &I2c::start_scl_low);
}

void I2c::start_scl_low() {
  drive_scl(false);
  start_done();
}

void I2c::start_done() {
  cr1_ &= static_cast<uint16_t>(~CR1_START);
  sr1_ |= SR1_SB;
  sr2_ |= SR2_MSL;
  busy_ = true;
  phase_ = Phase::AwaitAddress;
  log({.kind = I2cEvent::Kind::kStart, .repeated = repeated_});
  // A STOP requested while the START went out follows it at once.
  if (cr1_ & CR1_STOP) begin_stop();
}

void I2c::begin_stop() {
  phase_ = Phase::Stopping;
  op_ = Op::Stop;
  begin_low_phase();
}

void I2c::stop_release_sda() {
  drive_sda(true);
  // Seen at once when the input does not follow the line; else when SDA has risen.
  if (phase_ == Phase::Stopping && sda_in() && scl_in() && sda_seen_) stop_done();
}

void I2c::stop_done() {
  cr1_ &= static_cast<uint16_t>(~CR1_STOP);
  sr1_ &= static_cast<uint16_t>(~(SR1_SB | SR1_ADDR | SR1_BTF | SR1_TXE));
  sr2_ &= static_cast<uint16_t>(~(SR2_MSL | SR2_TRA));
  busy_ = false;
  last_stop_ = clock_.now();
  phase_ = Phase::Idle;
  dr_full_ = false;
  log({.kind = I2cEvent::Kind::kStop});
  if (cr1_ & CR1_START) begin_start(false);
}

// Bits --------------------------------------------------------------------------------------

bool I2c::bit_out() const {
  switch (op_) {
    case Op::Stop: return false;
    case Op::Restart: return true;
    case Op::Byte:
      if (bit_ < kAckBit) return transmitting_ ? ((shift_ >> (7 - bit_)) & 1u) != 0 : true;
      return transmitting_ ? true : !ack_bit_;
  }
  return true;
}

// The low period counts from SCL's fall. After a hold (SB, ADDR, BTF, a NACK) it is over
// already: SDA changes at once and SCL follows a data set-up time later.
void I2c::begin_low_phase() {
  const Picos sda_at = std::max(clock_.now(), scl_fell_ + hold_time());
  if (sda_step_silent()) {
    // The same edges at the same times, one clock event fewer: a received byte's data bits
    // (SDA released all along) and a sent bit equal to the one before are all such steps.
    schedule(scl_release_time(sda_at) - clock_.now(), &I2c::release_scl_step);
    silent_sda_at_ = sda_at;
    return;
  }
  schedule(sda_at - clock_.now(), &I2c::low_sda_step);
}

// A data bit's SDA step only drives the bit out; it reads nothing the firmware could change in
// the meantime but CCR (see write_word), unlike the acknowledge bit's, which reads CR1.
bool I2c::sda_step_silent() const { return op_ == Op::Byte && bit_ < kAckBit && bit_out() == sda_out_.level(); }

// SCL is released once the low period is over and SDA has been set up (tSU;DAT), counted from
// SDA's step at `sda_at`.
Picos I2c::scl_release_time(Picos sda_at) const {
  const Picos setup = (ccr_ & CCR_FS) ? kFastDataSetup : kStandardDataSetup;
  return std::max(scl_fell_ + low_time(), sda_at + setup);
}

void I2c::low_sda_step() {
  if (op_ == Op::Byte && bit_ == kAckBit && !transmitting_) {
    // POS: the ACK bit chose this byte's acknowledge when the byte began, else it does now.
    ack_bit_ = (cr1_ & CR1_POS) ? ack_latched_ : (cr1_ & CR1_ACK) != 0;
  }
  drive_sda(bit_out());
  schedule(scl_release_time(clock_.now()) - clock_.now(), &I2c::release_scl_step);
}

void I2c::timing_changed() {
  // SCL's release was worked out ahead of a silent SDA step still to come: the step takes
  // place after all, and works it out again then, with the new timing.
  if (pending_ && silent_sda_at_ && clock_.now() < *silent_sda_at_) schedule(*silent_sda_at_ - clock_.now(), &I2c::low_sda_step);
}

void I2c::release_scl_step() {
  waiting_high_ = true;
  drive_scl(true);
  // The input may not follow the line (pins in another mode): then it is high already.
  if (waiting_high_ && scl_in() && scl_seen_) {
    waiting_high_ = false;
    high_reached();
  }
}

void I2c::high_reached() {
  switch (op_) {
    case Op::Byte: {
      const bool sda = sda_in();
      if (bit_ < kAckBit) {
        in_ = static_cast<uint8_t>(in_ << 1 | (sda ? 1 : 0));
        if (transmitting_ && bit_out() && !sda) {
          lose_arbitration();
          return;
        }
      } else {
        acked_ = transmitting_ ? !sda : ack_bit_;
      }
      schedule(high_time(), &I2c::end_of_high);
      break;
    }
    case Op::Stop: schedule(high_time(), &I2c::stop_release_sda); break;
    case Op::Restart: schedule(high_time(), &I2c::restart_sda_low); break;
  }
}

void I2c::end_of_high() {
  if (bit_ < kAckBit) {
    drive_scl(false);
    ++bit_;
    begin_low_phase();
    return;
  }
  byte_done();
}

void I2c::lose_arbitration() {
  sr1_ |= SR1_ARLO;
  sr2_ &= static_cast<uint16_t>(~(SR2_MSL | SR2_TRA));
  abort_transfer();
}

// Bytes -------------------------------------------------------------------------------------

void I2c::begin_address(uint8_t byte) {
  reading_ = byte & 1u;
  shift_ = byte;
  phase_ = Phase::Address;
  begin_byte(true);
}

void I2c::begin_transmit(uint8_t byte) {
  shift_ = byte;
  phase_ = Phase::Transmit;
  sr1_ |= SR1_TXE;  // DR is free again
  begin_byte(true);
}

void I2c::begin_receive() {
  phase_ = Phase::Receive;
  ack_latched_ = cr1_ & CR1_ACK;
  begin_byte(false);
}

// Eight bits and the acknowledge from SCL low on, sent by the master or by the device.
void I2c::begin_byte(bool transmitting) {
  op_ = Op::Byte;
  transmitting_ = transmitting;
  bit_ = 0;
  in_ = 0;
  begin_low_phase();
}

// The acknowledge bit's high period is over: the byte is logged as SCL falls, before the
// devices see that edge.
void I2c::byte_done() {
  const bool ack = acked_;
  switch (phase_) {
    case Phase::Address: {
      log({.kind = I2cEvent::Kind::kAddress, .value = static_cast<uint8_t>(shift_ >> 1), .read = reading_, .ack = ack});
      drive_scl(false);
      if (!ack) {
        not_acknowledged();
        return;
      }
      sr1_ |= SR1_ADDR;
      if (!reading_) {
        sr2_ |= SR2_TRA;
        if (!dr_full_) sr1_ |= SR1_TXE;
      }
      phase_ = Phase::AddressHeld;
      return;
    }
    case Phase::Transmit:
      log({.kind = I2cEvent::Kind::kByte, .value = shift_, .ack = ack});
      drive_scl(false);
      if (!ack) {
        not_acknowledged();
        return;
      }
      if (take_request()) return;
      if (dr_full_) {
        dr_full_ = false;
        begin_transmit(static_cast<uint8_t>(dr_));
        return;
      }
      sr1_ |= SR1_BTF;
      phase_ = Phase::TransmitIdle;
      return;
    case Phase::Receive:
      shift_ = in_;
      log({.kind = I2cEvent::Kind::kByte, .value = shift_, .read = true, .ack = ack});
      drive_scl(false);
      if (sr1_ & SR1_RXNE) {
        held_byte_ = true;
        sr1_ |= SR1_BTF;
        phase_ = Phase::ReceiveHeld;
      } else {
        dr_ = shift_;
        sr1_ |= SR1_RXNE;
      }
      if (take_request()) return;
      if (!held_byte_) begin_receive();
      return;
    default: return;
  }
}

// Nobody pulled SDA low in the acknowledge bit: AF, and the master holds the bus until the
// firmware asks for STOP or a repeated START.
void I2c::not_acknowledged() {
  sr1_ |= SR1_AF;
  phase_ = Phase::Held;
  take_request();
}

}  // namespace sim
