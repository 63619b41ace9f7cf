#include "nunchuk.h"

#include <algorithm>
#include <cstdio>

namespace sim {
namespace {
constexpr uint8_t kRegReport = 0x00, kRegCalibration = 0x20, kRegEncryptionKey = 0x40, kRegEncryption = 0xF0,
                  kRegInit = 0xFB, kRegIdentity = 0xFA;
constexpr uint8_t kDisableEncryption = 0x55;
constexpr unsigned kReportBytes = 6;
// Identity of a Nunchuk: 00 00 A4 20 00 00.
constexpr std::array<uint8_t, 6> kIdentity = {0x00, 0x00, 0xA4, 0x20, 0x00, 0x00};
// Calibration block of a typical unit (0 g and 1 g counts per axis, stick limits and centres),
// stored twice.
constexpr std::array<uint8_t, 16> kCalibration = {0x80, 0x80, 0x80, 0x00, 0xB4, 0xB4, 0xB4, 0x00,
                                                  0xE0, 0x20, 0x7C, 0xE0, 0x20, 0x84, 0x5A, 0x9E};
// Unpopulated registers and released lines read high.
constexpr uint8_t kNothing = 0xFF;
// A unit lying flat at rest, stick centred: the counts a typical Nunchuk gives.
constexpr uint8_t kRestStickX = 124, kRestStickY = 132;
constexpr uint16_t kRestAccelX = 510, kRestAccelY = 490, kRestAccelZ = 670;
}  // namespace

Nunchuk::Nunchuk() {
  set_stick(kRestStickX, kRestStickY);
  set_accel(kRestAccelX, kRestAccelY, kRestAccelZ);
  set_buttons(false, false);
  power_up();
}

Nunchuk::Nunchuk(Clock& clock, Diagnostics& diagnostics) : Nunchuk() { connect(clock, diagnostics); }

void Nunchuk::connect(Clock& clock, Diagnostics& diagnostics) {
  clock_ = &clock;
  diagnostics_ = &diagnostics;
  powered_at_ = clock.now();
}

void Nunchuk::report_once(const std::string& kind, const std::string& message) {
  if (diagnostics_ == nullptr || !reported_.insert(kind).second) return;
  diagnostics_->report(now(), "Nunchuk", message);
}

void Nunchuk::finish_conversion() {
  if (converting_ && now() >= ready_at_) {
    std::copy(converting_->begin(), converting_->end(), registers_.begin() + kRegReport);
    converting_.reset();
  }
}

bool Nunchuk::hears_write() {
  if (clock_ == nullptr) return true;
  char gap[32];
  if (last_report_read_ && now() - *last_report_read_ < timing_.read_to_write) {
    std::snprintf(gap, sizeof gap, "%.3f", to_ms(now() - *last_report_read_));
    report_once("read-to-write", std::string("write ") + gap + " ms after a report read; the Nunchuk misses writes for " +
                                     std::to_string(timing_.read_to_write / ms(1)) + " ms after one (ignored)");
    return false;
  }
  if (!initialised_ && now() - powered_at_ < timing_.power_up) {
    std::snprintf(gap, sizeof gap, "%.3f", to_ms(now() - powered_at_));
    report_once("power-up", std::string("write ") + gap + " ms after power-up; the Nunchuk takes no handshake for " +
                                std::to_string(timing_.power_up / ms(1)) + " ms (ignored)");
    return false;
  }
  return true;
}

void Nunchuk::set_report(const Report& bytes) { state_ = bytes; }

void Nunchuk::set_stick(uint8_t x, uint8_t y) {
  state_[0] = x;
  state_[1] = y;
}

void Nunchuk::set_accel(uint16_t x, uint16_t y, uint16_t z) {
  const uint16_t counts[3] = {static_cast<uint16_t>(std::min<uint16_t>(x, 1023)),
                              static_cast<uint16_t>(std::min<uint16_t>(y, 1023)),
                              static_cast<uint16_t>(std::min<uint16_t>(z, 1023))};
  uint8_t low = state_[5] & 0x03;  // keep the buttons
  for (int axis = 0; axis < 3; ++axis) {
    state_[2 + axis] = static_cast<uint8_t>(counts[axis] >> 2);
    low |= static_cast<uint8_t>((counts[axis] & 3u) << (2 + 2 * axis));
  }
  state_[5] = low;
}

void Nunchuk::set_buttons(bool c_held, bool z_held) {
  state_[5] = static_cast<uint8_t>((state_[5] & 0xFC) | (c_held ? 0 : 0x02) | (z_held ? 0 : 0x01));
}

void Nunchuk::power_up() {
  registers_.fill(kNothing);
  std::copy(kCalibration.begin(), kCalibration.end(), registers_.begin() + kRegCalibration);
  std::copy(kCalibration.begin(), kCalibration.end(), registers_.begin() + kRegCalibration + kCalibration.size());
  std::copy(kIdentity.begin(), kIdentity.end(), registers_.begin() + kRegIdentity);
  unlocked_ = initialised_ = encrypted_ = false;
  pointer_ = 0;
  reading_ = pointer_written_ = ignoring_ = false;
  bytes_read_ = bytes_written_ = 0;
  powered_at_ = now();
  last_report_read_.reset();
  converting_.reset();
}

void Nunchuk::unplug() { plugged_ = false; }

void Nunchuk::plug() {
  if (plugged_) return;
  plugged_ = true;
  power_up();
}

// A conversion: the sensors' present values land in the report registers.
void Nunchuk::sample() { std::copy(state_.begin(), state_.end(), registers_.begin() + kRegReport); }

void Nunchuk::store(uint8_t reg, uint8_t value) {
  if (reg == kRegEncryption && value == kDisableEncryption) {
    unlocked_ = true;
  } else if (reg == kRegInit && unlocked_) {
    initialised_ = true;
    encrypted_ = false;
    converting_.reset();
    sample();
  } else if (reg == kRegEncryptionKey && value == 0x00) {
    // The original set-up: the device answers, with every byte encrypted.
    initialised_ = true;
    encrypted_ = true;
    converting_.reset();
    sample();
  }
  // The identity is read-only; 0xFB is a command there, not storage.
  if (reg < kRegIdentity && reg != kRegEncryption) registers_[reg] = value;
}

bool Nunchuk::address(bool read) {
  if (!plugged_) return false;
  reading_ = read;
  pointer_written_ = false;
  read_from_ = pointer_;
  bytes_read_ = bytes_written_ = 0;
  ignoring_ = !read && !hears_write();
  if (read) {
    finish_conversion();
    if (converting_ && pointer_ == kRegReport) {
      char gap[32];
      std::snprintf(gap, sizeof gap, "%.3f", to_ms(timing_.conversion - (ready_at_ - now())));
      report_once("conversion", std::string("report read ") + gap + " ms after its request; the conversion takes " +
                                    std::to_string(timing_.conversion / us(1)) + " us (the report before it is read)");
    }
  }
  return true;
}

bool Nunchuk::write(uint8_t byte) {
  if (!plugged_) return false;
  if (ignoring_) return true;
  ++bytes_written_;
  if (!pointer_written_) {
    pointer_written_ = true;
    pointer_ = byte;
    return true;
  }
  store(pointer_, byte);
  ++pointer_;
  return true;
}

uint8_t Nunchuk::read() {
  if (!plugged_) return kNothing;
  ++bytes_read_;
  if (!initialised_) return kNothing;
  const uint8_t value = registers_[pointer_++];
  return encrypted_ ? static_cast<uint8_t>((value ^ 0x17) + 0x17) : value;
}

void Nunchuk::stop() {
  if (!plugged_) return;
  finish_conversion();
  // Setting the pointer to 0x00 alone is the request for a new report.
  if (!reading_ && bytes_written_ == 1 && pointer_ == kRegReport && initialised_) {
    if (clock_ == nullptr || timing_.conversion == 0) {
      sample();
    } else {
      converting_ = state_;  // sensed now, in the registers once converted
      ready_at_ = now() + timing_.conversion;
    }
  }
  const bool whole_report = reading_ && initialised_ && read_from_ == kRegReport && bytes_read_ >= kReportBytes;
  reading_ = pointer_written_ = ignoring_ = false;
  bytes_read_ = bytes_written_ = 0;
  if (whole_report) {
    last_report_read_ = now();
    ++report_reads_;
    if (on_report_read_) on_report_read_(report_reads_);
  }
}

}  // namespace sim
