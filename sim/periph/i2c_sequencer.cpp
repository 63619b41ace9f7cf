// The I2C master's bus sequencing on the open-drain lines: START, STOP, each bit's low and high
// phases timed from the lines, arbitration, and the bytes they make. The register side is i2c.cpp.
#include <algorithm>
#include <bit>

#include "i2c.h"
#include "i2c_registers.h"

namespace sim {

using namespace i2c_regs;

// Asked at nearly every step and declaration: inline here, its only user.
inline bool I2c::bit_out() const {
  switch (op_) {
    case Op::Stop: return false;
    case Op::Restart: return true;
    case Op::Byte:
      if (bit_ < kAckBit) return transmitting_ ? ((shift_ >> (7 - bit_)) & 1u) != 0 : true;
      return transmitting_ ? true : !ack_bit_;
  }
  return true;
}

void I2c::schedule(Picos delay, void (I2c::*step)()) {
  if (pending_) clock_.cancel(*pending_);
  silent_sda_at_.reset();
  // One step is pending at a time, so the step waits here and the event is a plain call on the
  // peripheral: nothing to allocate or keep per bit.
  pending_step_ = step;
  pending_at_ = clock_.now() + delay;
  const std::optional<Clock::Narrow> reach = step_reach(step, pending_at_);
  pending_ = reach ? clock_.schedule_call_in(delay, &I2c::run_pending, this, *reach)
                   : clock_.schedule_call_in(delay, &I2c::run_pending, this);
}

void I2c::run_pending(void* self) {
  I2c& i2c = *static_cast<I2c*>(self);
  i2c.pending_.reset();
  (i2c.*i2c.pending_step_)();
}

// What the bit engine's steps reach ---------------------------------------------------------
//
// Inside a byte (address, data sent or received) the register side sees nothing of its bits
// until the acknowledge bit's high period ends (byte_done: SR1 ADDR/TXE/BTF/RXNE/AF, DR) or a 1
// it sends is read back as 0 (ARLO, RM0090 27.3.3); BUSY stays set from START to STOP. The
// steps between, and the rises of the lines they start, change only the lines: the levels the
// pins' IDR shows, and the devices, which act on a START or STOP only (UM10204 3.1.4), never
// inside a byte. Such a step declares the pins' ports as its reach, every block as its grounds
// (a register write may change the transfer), and as its lead the earliest time the byte can
// next reach a register: each bit lasts at least CCR's low and high periods and SCL's rise.

// The bit now on the bus and those after it within the byte, the acknowledge bit included.
// `sda_rises`: declared for SDA's rise, at whose end SDA is seen high.
[[gnu::always_inline]] inline std::optional<Clock::Narrow> I2c::within_byte(Picos when, bool sda_rises) const {
  if (op_ != Op::Byte || (phase_ != Phase::Address && phase_ != Phase::Transmit && phase_ != Phase::Receive)) {
    return std::nullopt;
  }
  // BUSY is set at START and any low line sets it again: a STOP some other driver made on the
  // lines in the middle of the byte cleared it, and the next edge would set it.
  if (!busy_) return std::nullopt;
  // Pins out of AF4 give the peripheral a high input at once, without the lines' rises the
  // lead counts on; and a view of the lines not brought up to date (pins switched away and
  // back) could read as a condition or a rise at the next edge (a fall of SCL being told is
  // none). With both pins in AF4 the inputs are the lines.
  if (!inputs_are_lines()) return std::nullopt;
  const bool scl = bus_.scl().level(), sda = bus_.sda().level();
  if (sda != sda_seen_ || (scl && !scl_seen_)) return std::nullopt;
  // SDA's rises end while SCL is still low only if SCL rises no faster (below).
  const Picos scl_rise = bus_.scl().rise_time().value_or(0);
  if (scl_rise < bus_.sda().rise_time().value_or(0)) return std::nullopt;
  const Reach lines = bus_.wired() ? bus_.scl_port()->reach() | bus_.sda_port()->reach() : 0;
  const Picos change = next_register_change(scl_rise, sda_rises);
  return Clock::Narrow{lines, change > when ? change - when : 0, kReachEverything & ~kReachCore};
}

// A 1 sent in a data bit is compared with SDA when SCL is seen high: arbitration may be lost,
// unless SDA is seen high already (or `sda_rises` to it). Nothing then pulls it low before SCL
// is seen high but another driver, whose fall the peripheral sees (inputs_changed widens what
// was declared on it): a device changes SDA only as SCL falls (UM10204 3.1.3), and SCL is held
// low, released or rising until then.
inline bool I2c::may_lose_arbitration(bool sda_rises) const {
  return transmitting_ && bit_ < kAckBit && bit_out() && !(sda_rises || (sda_seen_ && sda_in()));
}

// No earlier than this can the byte under way change a register: the release of the next 1 it
// sends that may lose arbitration (its SCL seen high then), or the end of the acknowledge bit.
// Counted from the fall of SCL that began the present bit, each bit at least a low period,
// SCL's rise from its release (a device holding it low only adds to that) and a high period.
// The present bit's 1 is past that risk once SCL is released or SDA seen high (with it); a 1
// after it is not: a device may pull SDA low as SCL falls.
[[gnu::always_inline]] inline Picos I2c::next_register_change(Picos scl_rise, bool sda_rises) const {
  const Phases& phases = this->phases();
  const Picos low = phases.low, bit = low + scl_rise + phases.high;
  const Picos earliest = scl_fell_ + static_cast<Picos>(kAckBit - bit_) * bit + bit;
  if (!transmitting_) return earliest;
  // The first 1 from the next bit on (the present one too while it may still lose), the byte
  // sent most significant bit first: the bits not yet past, and the highest of them.
  const bool past = scl_out_.level() || !may_lose_arbitration(sda_rises);
  const int from = bit_ + (past ? 1 : 0);
  const auto ones = static_cast<uint8_t>(from < kAckBit ? shift_ & (0xFFu >> from) : 0u);
  if (ones == 0) return earliest;
  const int j = std::countl_zero(ones);
  return std::min(earliest, scl_fell_ + static_cast<Picos>(j - bit_) * bit + low);
}

[[gnu::always_inline]] inline std::optional<Clock::Narrow> I2c::step_reach(void (I2c::*step)(), Picos when) const {
  // SDA's step in the low period (SCL held low: no condition); SCL's fall after a data bit's
  // high period; SCL's release where no arbitration can be lost.
  const bool narrow = step == &I2c::low_sda_step || (step == &I2c::end_of_high && bit_ < kAckBit) ||
                      (step == &I2c::release_scl_step && !may_lose_arbitration());
  return narrow ? within_byte(when) : std::nullopt;
}

std::optional<Clock::Narrow> I2c::rise_reach(bool scl, Picos when) const {
  if (scl) return may_lose_arbitration() ? std::nullopt : within_byte(when);
  // SDA rises inside a byte only while the master holds SCL low (its own SDA step, or a device's
  // on SCL's fall); SCL is then released a set-up time or a low period later at the earliest
  // and rises no faster, so SDA is high before SCL is: no STOP.
  if (scl_out_.level()) return std::nullopt;
  return within_byte(when, true);
}

void I2c::log(I2cEvent event) {
  event.when = clock_.now();
  events_.push_back(event);
  if (events_.size() > kEventWindow) events_.pop_front();
  for (auto& observer : observers_) observer(event);
}

// Lines -------------------------------------------------------------------------------------

void I2c::drive_scl(bool released) {
  if (released != scl_out_.level()) {
    if (!released) scl_fell_ = clock_.now();
    scl_out_.set(released);
    for (const Route& route : scl_routes_) route.port->alternate_changed(route.pin, kAlternateI2c);
  }
  bus_.drive_direct(scl_out_.level(), sda_out_.level());
}

void I2c::drive_sda(bool released) {
  if (released != sda_out_.level()) {
    sda_out_.set(released);
    for (const Route& route : sda_routes_) route.port->alternate_changed(route.pin, kAlternateI2c);
  }
  bus_.drive_direct(scl_out_.level(), sda_out_.level());
}

void I2c::refresh_busy() {
  // A pin that became the bus's (AF4) while its line was low is a fall the peripheral has not
  // been told of: its view of the lines is brought up to date first, so that the line's rise
  // later counts as the edge it is.
  inputs_changed();
  // The view is up to date now: the seen levels are the inputs.
  if (clock_enabled_() && (!scl_seen_ || !sda_seen_)) busy_ = true;
}

void I2c::inputs_changed() {
  const bool lines = inputs_are_lines();
  const bool scl = lines ? bus_.scl().level() : scl_in(), sda = lines ? bus_.sda().level() : sda_in();
  if (scl == scl_seen_ && sda == sda_seen_) return;
  const bool scl_rose = scl && !scl_seen_;
  const bool sda_rose = sda && !sda_seen_;
  const bool sda_fell = !sda && sda_seen_;
  scl_seen_ = scl;
  sda_seen_ = sda;
  if (!clock_enabled_()) return;
  if (!scl || !sda) busy_ = true;
  // Another driver pulled SDA low under a 1 being sent: what was declared on SDA staying high
  // (the release of SCL, its rise) no longer holds.
  if (sda_fell && op_ == Op::Byte && transmitting_ && bit_ < kAckBit && bit_out()) clock_.widen(reach());
  if (scl && sda_rose) stop_seen();
  // SDA seen high under a 1 being sent, SCL still held low: SCL's release, scheduled while SDA
  // was rising, can no longer lose arbitration.
  if (!scl && sda_rose && pending_ && pending_step_ == &I2c::release_scl_step && op_ == Op::Byte && transmitting_ &&
      bit_ < kAckBit && bit_out()) {
    if (const std::optional<Clock::Narrow> narrow = step_reach(&I2c::release_scl_step, pending_at_)) {
      clock_.declare(*pending_, *narrow);
    }
  }
  if (scl_rose && waiting_high_) {
    waiting_high_ = false;
    high_reached();
  }
}

void I2c::stop_seen() {
  // Mid-byte a STOP comes only from another driver on the lines: what the edges and rises still
  // pending declared rested on the transfer going on.
  clock_.widen(reach());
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
