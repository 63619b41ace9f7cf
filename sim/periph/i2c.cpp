#include "i2c.h"

#include "../core/hex.h"
#include "i2c_registers.h"

#include <algorithm>
#include <cstdio>

namespace sim {
using namespace i2c_regs;

std::string describe(const I2cEvent& event) {
  switch (event.kind) {
    case I2cEvent::Kind::kStart: return event.repeated ? "RESTART" : "START";
    case I2cEvent::Kind::kAddress:
      return "ADDR " + hex2(event.value) + (event.read ? " R" : " W") + (event.ack ? " ACK" : " NACK");
    case I2cEvent::Kind::kByte: return hex2(event.value) + (event.ack ? " ACK" : " NACK");
    case I2cEvent::Kind::kStop: return "STOP";
  }
  return "?";
}

I2c::I2c(int number, Clock& clock, Diagnostics& diagnostics, ClockGate clock_enabled,
         std::function<uint32_t()> pclk1_hz)
    : WordPeripheral("I2C" + std::to_string(number)),
      clock_(clock),
      diagnostics_(diagnostics),
      clock_enabled_(std::move(clock_enabled)),
      pclk1_hz_(std::move(pclk1_hz)),
      bus_(name(), clock, diagnostics) {
  // Released: open drain at 1.
  scl_out_.set(true);
  sda_out_.set(true);
  bus_.on_change({this, [](void* self) { static_cast<I2c*>(self)->inputs_changed(); }});
  bus_.declare_rises({this, [](const void* self, Picos when) { return static_cast<const I2c*>(self)->rise_reach(true, when); }},
                     {this, [](const void* self, Picos when) { return static_cast<const I2c*>(self)->rise_reach(false, when); }});
}

void I2c::attach(uint8_t address7, I2cDevice& device) { bus_.attach(address7, device); }
void I2c::detach(uint8_t address7) { bus_.detach(address7); }

void I2c::wire(Gpio& scl_port, int scl_pin, Gpio& sda_port, int sda_pin) {
  // The outputs reach their pins by plain calls (drive_scl, drive_sda): one at every edge.
  scl_port.route_alternate(scl_pin, kAlternateI2c, scl_out_);
  sda_port.route_alternate(sda_pin, kAlternateI2c, sda_out_);
  scl_routes_.push_back({&scl_port, scl_pin});
  sda_routes_.push_back({&sda_port, sda_pin});
  scl_pin_ = PinFields(scl_port, scl_pin);
  sda_pin_ = PinFields(sda_port, sda_pin);
  bus_.wire(scl_port, scl_pin, sda_port, sda_pin);
  scl_seen_ = scl_in();
  sda_seen_ = sda_in();
}

I2c::PinFields::PinFields(const Gpio& on, int pin)
    : port(&on),
      mode_mask(3u << (2 * pin)),
      mode_alternate(kModeAlternate << (2 * pin)),
      afr(pin >> 3),
      afr_mask(0xFu << ((pin & 7) * 4)),
      afr_i2c(kAlternateI2c << ((pin & 7) * 4)) {}

void I2c::set_line_electrics(std::optional<double> pullup_ohms, double capacitance_pf) {
  bus_.set_electrics(pullup_ohms, capacitance_pf);
}

void I2c::reset() {
  abort_transfer();
  reset_registers();
  cr1_ = 0;
  busy_ = false;
  last_stop_.reset();
}

// Standard mode: SCL high and low CCR periods each. Fast mode: low 2, high 1, or with DUTY
// low 16, high 9 (RM0090 27.6.8).
Picos I2c::bit_time() const { return ccr_periods(2, 3, 25, us(10)); }

void I2c::work_out_phases(uint32_t pclk) const {
  phases_ = {true, pclk, ccr_, ccr_periods(1, 2, 16, us(5)), ccr_periods(1, 1, 9, us(5))};
}

// `standard`, `fast` or `fast_duty` times CCR periods of PCLK1, as CCR's F/S and DUTY select;
// without PCLK1 (its clock off) the standard-mode figure at 100 kHz.
Picos I2c::ccr_periods(uint64_t standard, uint64_t fast, uint64_t fast_duty, Picos unclocked) const {
  const uint64_t pclk = pclk1_hz_();
  const uint64_t ccr = std::max<uint64_t>(ccr_ & CCR_CCR, 1);
  if (pclk == 0) return unclocked;
  uint64_t n = standard;
  if (ccr_ & CCR_FS) n = (ccr_ & CCR_DUTY) ? fast_duty : fast;
  return periods(n * ccr, pclk);
}

void I2c::report_once(const std::string& message) {
  if (reported_.insert(message).second) diagnostics_.report(clock_.now(), name(), message);
}

void I2c::check_timing() {
  const uint32_t pclk = pclk1_hz_();
  const unsigned freq = cr2_ & CR2_FREQ;
  const bool fast = ccr_ & CCR_FS;
  if (freq < kFreqMinMhz || freq > kFreqMaxMhz) {
    report_once("CR2 FREQ " + std::to_string(freq) + " MHz is outside 2..50 MHz");
  } else if (freq != pclk / 1'000'000u) {
    report_once("CR2 FREQ " + std::to_string(freq) + " MHz does not match PCLK1 at " + std::to_string(pclk) + " Hz");
  }
  if (fast && freq < kFastModeMinMhz) report_once("fast mode needs PCLK1 of at least 4 MHz");
  const unsigned ccr = ccr_ & CCR_CCR;
  const unsigned min_ccr = fast ? kFastMinCcr : kStandardMinCcr;
  if (ccr < min_ccr) {
    report_once("CCR " + std::to_string(ccr) + " is below the minimum " + std::to_string(min_ccr) +
                (fast ? " of fast mode" : " of standard mode"));
  } else {
    const uint64_t scl_hz = kPicosPerSecond / bit_time();
    const uint32_t max_hz = fast ? kFastMaxHz : kStandardMaxHz;
    if (scl_hz > max_hz) {
      report_once("SCL at " + std::to_string(scl_hz) + " Hz is faster than " + (fast ? "fast" : "standard") +
                  " mode allows (" + std::to_string(max_hz) + " Hz)");
    }
  }
  // TRISE holds the maximum rise time in PCLK1 periods (from FREQ), plus one.
  const unsigned rise_ns = fast ? kFastRiseNs : kStandardRiseNs;
  const unsigned expected = freq * rise_ns / 1000u + 1u;
  if ((trise_ & TRISE_TRISE) != expected) {
    report_once("TRISE " + std::to_string(trise_ & TRISE_TRISE) + " does not match a " + std::to_string(rise_ns) +
                " ns rise time at FREQ " + std::to_string(freq) + " MHz (expected " + std::to_string(expected) + ")");
  }
  bus_.set_rise_limit(fast ? I2cBus::kFastRiseLimit : I2cBus::kStandardRiseLimit);
}

// Pins that are not in the bus's alternate function, not open drain, or with nothing to pull
// the line up cut the peripheral off from its devices.
void I2c::check_pins() {
  if (!bus_.wired()) return;
  auto check = [&](Gpio& port, int pin, const char* line) {
    const bool ok = port.mode(pin) == kModeAlternate && port.alternate(pin) == kAlternateI2c && port.open_drain(pin) &&
                    (bus_.external_pullup_ohms() || port.pull(pin) == kPullUp);
    if (ok) return;
    report_once(std::string(line) + " pin P" + port.name().back() + std::to_string(pin) +
                " is not set up for I2C (AF4, open drain, pull-up): no device hears the bus");
  };
  check(*bus_.scl_port(), bus_.scl_pin(), "SCL");
  check(*bus_.sda_port(), bus_.sda_pin(), "SDA");
}

uint32_t I2c::read_word(uint32_t offset) {
  if (!clock_enabled_()) return 0;
  switch (offset) {
    case CR1: return cr1_;
    case CR2: return cr2_;
    case OAR1: return oar1_;
    case OAR2: return oar2_;
    case DR: return read_dr();
    case SR1:
      sb_seen_ = sr1_ & SR1_SB;
      addr_seen_ = sr1_ & SR1_ADDR;
      btf_seen_ = sr1_ & SR1_BTF;
      return sr1_;
    case SR2: return read_sr2();
    case CCR: return ccr_;
    case TRISE: return trise_;
    default:
      report_once("read of reserved offset " + std::to_string(offset));
      return 0;
  }
}

void I2c::write_word(uint32_t offset, uint32_t value, uint32_t mask) {
  if (!clock_enabled_()) {
    diagnostics_.report(clock_.now(), name(), "write while the peripheral's clock is off (ignored)");
    return;
  }
  auto merged = [&](uint16_t reg) { return static_cast<uint16_t>((reg & ~mask) | (value & mask)); };
  if ((cr1_ & CR1_SWRST) && offset != CR1) return;  // held in reset
  const bool enabled = cr1_ & CR1_PE;
  switch (offset) {
    case CR1: write_cr1(merged(cr1_)); break;
    case CR2: cr2_ = merged(cr2_); break;
    case OAR1: oar1_ = merged(oar1_); break;
    case OAR2: oar2_ = merged(oar2_); break;
    case DR:
      if (mask & 0xFFu) write_dr(static_cast<uint8_t>(value));
      break;
    case SR1: sr1_ &= static_cast<uint16_t>(~(~value & mask & SR1_RC_W0)); break;
    case SR2: report_once("write to SR2, which is read-only"); break;
    case CCR:
      if (enabled) report_once("CCR written while PE is 1; it must be set with the peripheral disabled");
      ccr_ = merged(ccr_);
      timing_changed();
      break;
    case TRISE:
      if (enabled) report_once("TRISE written while PE is 1; it must be set with the peripheral disabled");
      trise_ = merged(trise_) & TRISE_TRISE;
      break;
    default: report_once("write to reserved offset " + std::to_string(offset));
  }
}

void I2c::reset_registers() {
  cr1_ = cr2_ = oar1_ = oar2_ = dr_ = sr1_ = sr2_ = ccr_ = 0;
  trise_ = kTriseReset;
  sb_seen_ = addr_seen_ = btf_seen_ = false;
}

void I2c::abort_transfer() {
  clock_.widen(reach());  // the lines' rises under way were declared for the byte
  if (pending_) clock_.cancel(*pending_);
  pending_.reset();
  silent_sda_at_.reset();
  phase_ = Phase::Idle;
  waiting_high_ = false;
  dr_full_ = held_byte_ = false;
  drive_sda(true);
  drive_scl(true);
}

uint16_t I2c::sr2() const { return static_cast<uint16_t>((sr2_ & ~SR2_BUSY) | (busy_ ? SR2_BUSY : 0)); }

void I2c::write_cr1(uint16_t value) {
  uint16_t old = cr1_;
  if (value & CR1_SWRST) {
    // Software reset: every register back to its reset value while the bit stays set, BUSY
    // included; the peripheral lets go of the lines.
    if (!(old & CR1_SWRST)) {
      abort_transfer();
      reset_registers();
      busy_ = false;
    }
    cr1_ = CR1_SWRST;
    return;
  }
  if (old & CR1_SWRST) old = 0;
  cr1_ = value;
  if (!(value & CR1_PE)) {
    // A STOP under way is the end of the communication: it completes, as PE=0 waits for it.
    const bool finishing = phase_ == Phase::Stopping;
    if ((old & CR1_PE) && master() && !finishing) {
      report_once("PE cleared while master of the bus: the transfer is cut short");
    }
    if ((old & CR1_PE) && phase_ != Phase::Idle && !finishing) abort_transfer();
    if ((value & CR1_START) && !(old & CR1_START)) report_once("START set while PE is 0 (ignored)");
    // START, STOP and ACK are cleared by hardware while the peripheral is disabled.
    cr1_ &= static_cast<uint16_t>(~(CR1_START | CR1_STOP | CR1_ACK));
    sr1_ &= static_cast<uint16_t>(~(SR1_SB | SR1_ADDR | SR1_BTF | SR1_RXNE | SR1_TXE | SR1_AF));
    sr2_ = 0;
    return;
  }
  const bool start = (value & CR1_START) && !(old & CR1_START);
  const bool stop = (value & CR1_STOP) && !(old & CR1_STOP);
  if (start || stop) request();
}

void I2c::request() {
  switch (phase_) {
    case Phase::Idle:
      if (cr1_ & CR1_STOP) {
        report_once("STOP set while not master of the bus (ignored)");
        cr1_ &= static_cast<uint16_t>(~CR1_STOP);
      }
      if (cr1_ & CR1_START) begin_start(false);
      break;
    case Phase::StartWait:
      // Not master yet: a STOP asked for meanwhile is dropped.
      cr1_ &= static_cast<uint16_t>(~CR1_STOP);
      break;
    case Phase::AwaitAddress:
    case Phase::TransmitIdle:
    case Phase::ReceiveHeld:
    case Phase::Held: take_request(); break;
    default: break;  // a condition or byte is on the bus; it is acted on after it
  }
}

bool I2c::take_request() {
  if (cr1_ & CR1_STOP) {
    begin_stop();
    return true;
  }
  if (cr1_ & CR1_START) {
    begin_start(true);
    return true;
  }
  return false;
}

void I2c::write_dr(uint8_t value) {
  dr_ = value;
  switch (phase_) {
    case Phase::AwaitAddress:
      if (!sb_seen_) {
        report_once("DR written while SB is set without reading SR1 first: the address is not sent");
        return;
      }
      sb_seen_ = false;
      sr1_ &= static_cast<uint16_t>(~SR1_SB);
      begin_address(value);
      break;
    case Phase::AddressHeld:
    case Phase::Transmit:
      if (reading_) break;
      if (dr_full_) report_once("DR written while TXE is 0: the byte waiting in DR is lost");
      dr_full_ = true;
      sr1_ &= static_cast<uint16_t>(~SR1_TXE);
      break;
    case Phase::TransmitIdle:
      sr1_ &= static_cast<uint16_t>(~SR1_BTF);
      btf_seen_ = false;
      begin_transmit(value);
      break;
    default: break;  // not sending: DR only keeps the value
  }
}

uint16_t I2c::read_dr() {
  const uint16_t value = dr_;
  if (!(sr1_ & SR1_RXNE)) return value;
  sr1_ &= static_cast<uint16_t>(~SR1_RXNE);
  if (held_byte_) {
    // The byte waiting in the shift register moves up and SCL is released.
    held_byte_ = false;
    dr_ = shift_;
    sr1_ |= SR1_RXNE;
    sr1_ &= static_cast<uint16_t>(~SR1_BTF);
    if (phase_ == Phase::ReceiveHeld && !take_request()) begin_receive();
  }
  return value;
}

uint16_t I2c::read_sr2() {
  refresh_busy();
  const uint16_t value = sr2();
  if (addr_seen_ && (sr1_ & SR1_ADDR)) {
    // SR1 then SR2 read: ADDR clears and SCL is released.
    addr_seen_ = false;
    sr1_ &= static_cast<uint16_t>(~SR1_ADDR);
    if (reading_) {
      begin_receive();
    } else if (dr_full_) {
      dr_full_ = false;
      begin_transmit(static_cast<uint8_t>(dr_));
    } else {
      phase_ = Phase::TransmitIdle;
      take_request();
    }
  }
  return value;
}

}  // namespace sim
