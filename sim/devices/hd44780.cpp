#include "hd44780.h"

#include <cstdio>

namespace sim {
namespace {
constexpr uint8_t kBlank = 0x20;
constexpr uint8_t kBusyFlag = 0x80;
constexpr uint8_t kRow1 = 0x40;
constexpr int kOneLineLength = 80;

std::string nanoseconds(Picos t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f ns", static_cast<double>(t) / 1e3);
  return buf;
}

std::string hex2(uint8_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}
}  // namespace

Hd44780::Hd44780(Gpio& port, Hd44780Pins pins, Clock& clock, Diagnostics& diagnostics,
                 Attachment attachment, Hd44780Timing timing, Hd44780ExecutionTimes times)
    : port_(port),
      pins_(pins),
      clock_(clock),
      diagnostics_(diagnostics),
      attachment_(attachment),
      timing_(timing),
      times_(times) {
  ddram_.fill(kBlank);
  shown_ = rows();
  switch (attachment_) {
    case Attachment::kMissing:
      for (int pin : pins_.data) port_.set_idle_level(pin, true);
      return;
    case Attachment::kFloatingData:
      port_.pin(pins_.e).subscribe([this](bool high) {
        if (!high) return;
        for (int pin : pins_.data) {
          noise_ ^= noise_ << 13;
          noise_ ^= noise_ >> 17;
          noise_ ^= noise_ << 5;
          port_.set_idle_level(pin, noise_ & 1u);
        }
      });
      return;
    case Attachment::kConnected:
      break;
  }
  busy_until_ = clock_.now() + times_.power_on_reset;
  // Once disconnected, the listeners stay but nothing answers.
  auto connected = [this] { return attachment_ == Attachment::kConnected; };
  port_.pin(pins_.e).subscribe([this, connected](bool high) {
    if (connected()) high ? enable_rose() : enable_fell();
  });
  port_.pin(pins_.rs).subscribe([this, connected](bool) { if (connected()) control_changed(); });
  port_.pin(pins_.rw).subscribe([this, connected](bool) { if (connected()) control_changed(); });
  for (int pin : pins_.data) port_.pin(pin).subscribe([this, connected](bool) { if (connected()) data_changed(); });
}

Hd44780::~Hd44780() {
  if (data_valid_event_) clock_.cancel(*data_valid_event_);
}

void Hd44780::disconnect() {
  if (attachment_ != Attachment::kConnected) return;
  if (data_valid_event_) clock_.cancel(*data_valid_event_);
  data_valid_event_.reset();
  drive_data(std::nullopt);
  reading_ = enable_ = false;
  attachment_ = Attachment::kMissing;
  for (int pin : pins_.data) port_.set_idle_level(pin, true);
  rows_may_have_changed();
}

bool Hd44780::busy() const { return clock_.now() < busy_until_; }

std::array<std::string, Hd44780::kRows> Hd44780::rows() const {
  std::array<std::string, kRows> out{std::string(kColumns, ' '), std::string(kColumns, ' ')};
  if (attachment_ != Attachment::kConnected || !display_on_) return out;
  for (int column = 0; column < kColumns; ++column) {
    if (two_lines_) {
      const int offset = (column + display_shift_) % kLineLength;
      out[0][column] = glyph(ddram_[offset]);
      out[1][column] = glyph(ddram_[kRow1 + offset]);
    } else {
      // One-line mode drives only the top row, from the 80-character line.
      out[0][column] = glyph(ddram_[(column + display_shift_) % kOneLineLength]);
    }
  }
  return out;
}

char Hd44780::glyph(uint8_t code) {
  // Character ROM A00 matches ASCII from 0x20 to 0x7D (0x5C aside, a yen sign on the glass).
  return code >= 0x20 && code <= 0x7D ? static_cast<char>(code) : '?';
}

void Hd44780::report(const std::string& message) { diagnostics_.report(clock_.now(), "HD44780", message); }

uint8_t Hd44780::data_levels() const {
  uint8_t nibble = 0;
  for (int bit = 0; bit < 4; ++bit) nibble |= static_cast<uint8_t>(port_.level(pins_.data[bit]) << bit);
  return nibble;
}

void Hd44780::control_changed() {
  const Picos now = clock_.now();
  if (enable_) {
    report("RS or RW changed while E is high");
    return;
  }
  control_changed_at_ = now;
  if (last_fall_ && now - *last_fall_ < timing_.address_hold_min) {
    report("RS/RW held " + nanoseconds(now - *last_fall_) + " after E fell, below tAH " +
           nanoseconds(timing_.address_hold_min));
  }
}

void Hd44780::data_changed() {
  if (driving_) return;
  const Picos now = clock_.now();
  if (reading_) {
    check_contention();
    return;
  }
  data_changed_at_ = now;
  if (last_fall_ && last_fall_was_write_ && now - *last_fall_ < timing_.data_hold_min) {
    report("data held " + nanoseconds(now - *last_fall_) + " after E fell, below tH " +
           nanoseconds(timing_.data_hold_min));
  }
}

void Hd44780::enable_rose() {
  const Picos now = clock_.now();
  if (last_rise_ && now - *last_rise_ < timing_.enable_cycle_min) {
    report("E cycle " + nanoseconds(now - *last_rise_) + ", below tcycE " + nanoseconds(timing_.enable_cycle_min));
  }
  if (now - control_changed_at_ < timing_.address_setup_min) {
    report("RS/RW set up " + nanoseconds(now - control_changed_at_) + " before E rose, below tAS " +
           nanoseconds(timing_.address_setup_min));
  }
  last_rise_ = now;
  enable_ = true;
  if (!port_.level(pins_.rw)) return;

  // A read: the display drives the data lines until E falls, with valid data only after tDDR.
  const bool rs = port_.level(pins_.rs);
  uint8_t nibble;
  if (eight_bit_ || !second_nibble_) {
    read_value_ = read_byte(rs);
    nibble = static_cast<uint8_t>(read_value_ >> 4);
  } else {
    if (!high_nibble_read_) report("4-bit transfer mixes a written and a read nibble");
    else if (rs != high_nibble_rs_) report("RS changed between the two nibbles of a read");
    nibble = read_value_ & 0x0F;
  }
  reading_ = true;
  contention_reported_ = false;
  // Until tDDR has passed the outputs are not valid yet: model them as the wrong value.
  drive_data(static_cast<uint8_t>(~nibble & 0x0F));
  check_contention();
  data_valid_event_ = clock_.schedule_in(timing_.data_delay_max, [this, nibble] {
    data_valid_event_.reset();
    drive_data(nibble);
    check_contention();
  });
}

void Hd44780::enable_fell() {
  const Picos now = clock_.now();
  enable_ = false;
  if (last_rise_ && now - *last_rise_ < timing_.enable_high_min) {
    report("E high " + nanoseconds(now - *last_rise_) + ", below PWEH " + nanoseconds(timing_.enable_high_min));
  }
  last_fall_ = now;
  if (reading_) {
    check_contention();
    if (data_valid_event_) clock_.cancel(*data_valid_event_);
    data_valid_event_.reset();
    drive_data(std::nullopt);
    reading_ = false;
    last_fall_was_write_ = false;
    const bool rs = port_.level(pins_.rs);
    if (!eight_bit_ && !second_nibble_) {
      second_nibble_ = true;
      high_nibble_read_ = true;
      high_nibble_rs_ = rs;
      return;
    }
    second_nibble_ = false;
    if (rs) {
      // The read moves the address counter like a write does.
      step_address();
      busy_until_ = now + times_.instruction + times_.address_update;
      record(TransferKind::kDataRead, read_value_, true);
    } else {
      ++status_reads_;
      record(TransferKind::kStatusRead, read_value_, true);
    }
    return;
  }
  if (now - data_changed_at_ < timing_.data_setup_min) {
    report("data set up " + nanoseconds(now - data_changed_at_) + " before E fell, below tDSW " +
           nanoseconds(timing_.data_setup_min));
  }
  last_fall_was_write_ = true;
  latch_nibble(data_levels());
}

void Hd44780::latch_nibble(uint8_t nibble) {
  const Picos now = clock_.now();
  const bool rs = port_.level(pins_.rs);
  if (eight_bit_) {
    // DB0 to DB3 are not wired on a 4-bit bus; the board ties them low.
    execute(rs, static_cast<uint8_t>(nibble << 4), now);
    return;
  }
  if (!second_nibble_) {
    second_nibble_ = true;
    high_nibble_ = nibble;
    high_nibble_at_ = now;
    high_nibble_rs_ = rs;
    high_nibble_read_ = false;
    return;
  }
  second_nibble_ = false;
  if (high_nibble_read_) report("4-bit transfer mixes a read and a written nibble");
  else if (rs != high_nibble_rs_) report("RS changed between the two nibbles of a write");
  execute(rs, static_cast<uint8_t>((high_nibble_ << 4) | nibble), high_nibble_at_);
}

void Hd44780::execute(bool rs, uint8_t byte, Picos first_nibble_at) {
  ++bytes_written_;
  const TransferKind kind = rs ? TransferKind::kData : TransferKind::kInstruction;
  if (busy_until_ > first_nibble_at) {
    // The controller does not accept anything while busy.
    char left[32];
    std::snprintf(left, sizeof left, "%.3f us", to_us(busy_until_ - first_nibble_at));
    report(std::string(rs ? "data " : "instruction ") + hex2(byte) + " written while busy (" + left + " left)");
    record(kind, byte, false);
    return;
  }
  record(kind, byte, true);
  if (rs) {
    write_data(byte);
  } else {
    instruction(byte);
  }
  rows_may_have_changed();
}

void Hd44780::instruction(uint8_t byte) {
  const Picos now = clock_.now();
  busy_until_ = now + times_.instruction;
  if (byte & 0x80) {  // set DDRAM address
    ac_ = byte & 0x7F;
    cgram_selected_ = false;
  } else if (byte & 0x40) {  // set CGRAM address
    ac_ = byte & 0x3F;
    cgram_selected_ = true;
  } else if (byte & 0x20) {  // function set: DL, N, F
    const bool eight = byte & 0x10;
    if (eight != eight_bit_) second_nibble_ = false;
    eight_bit_ = eight;
    two_lines_ = byte & 0x08;
    large_font_ = byte & 0x04;
  } else if (byte & 0x10) {  // cursor or display shift: S/C, R/L
    const bool right = byte & 0x04;
    if (byte & 0x08) {
      shift_display(!right);
    } else if (!cgram_selected_) {
      const bool saved = increment_;
      increment_ = right;
      step_address();
      increment_ = saved;
    } else {
      ac_ = static_cast<uint8_t>((ac_ + (right ? 1 : -1)) & 0x3F);
    }
  } else if (byte & 0x08) {  // display control: D, C, B
    display_on_ = byte & 0x04;
    cursor_on_ = byte & 0x02;
    blink_on_ = byte & 0x01;
  } else if (byte & 0x04) {  // entry mode: I/D, S
    increment_ = byte & 0x02;
    shift_on_write_ = byte & 0x01;
  } else if (byte & 0x02) {  // return home
    ac_ = 0;
    cgram_selected_ = false;
    display_shift_ = 0;
    busy_until_ = now + times_.clear_or_home;
  } else if (byte & 0x01) {  // clear display
    ddram_.fill(kBlank);
    ac_ = 0;
    cgram_selected_ = false;
    increment_ = true;
    display_shift_ = 0;
    busy_until_ = now + times_.clear_or_home;
  }
}

void Hd44780::write_data(uint8_t byte) {
  ++data_written_;
  busy_until_ = clock_.now() + times_.instruction + times_.address_update;
  if (cgram_selected_) {
    cgram_[ac_ & 0x3F] = byte;
  } else {
    ddram_[ac_ & 0x7F] = byte;
    if (shift_on_write_) shift_display(increment_);
  }
  step_address();
}

void Hd44780::step_address() {
  if (cgram_selected_) {
    ac_ = static_cast<uint8_t>((ac_ + (increment_ ? 1 : -1)) & 0x3F);
    return;
  }
  if (two_lines_) {
    // Line 0 is 0x00-0x27, line 1 0x40-0x67; the counter runs from one into the other.
    if (increment_) {
      ac_ = ac_ == 0x27 ? 0x40 : ac_ == 0x67 ? 0x00 : static_cast<uint8_t>((ac_ + 1) & 0x7F);
    } else {
      ac_ = ac_ == 0x40 ? 0x27 : ac_ == 0x00 ? 0x67 : static_cast<uint8_t>((ac_ - 1) & 0x7F);
    }
  } else if (increment_) {
    ac_ = ac_ >= 0x4F ? 0x00 : static_cast<uint8_t>(ac_ + 1);
  } else {
    ac_ = ac_ == 0x00 ? 0x4F : static_cast<uint8_t>(ac_ - 1);
  }
}

void Hd44780::shift_display(bool left) {
  const int length = two_lines_ ? kLineLength : kOneLineLength;
  display_shift_ = (display_shift_ + (left ? 1 : length - 1)) % length;
}

uint8_t Hd44780::read_byte(bool rs) {
  if (!rs) return static_cast<uint8_t>((busy() ? kBusyFlag : 0) | (ac_ & 0x7F));
  if (busy()) report("data read while busy");
  return cgram_selected_ ? cgram_[ac_ & 0x3F] : ddram_[ac_ & 0x7F];
}

void Hd44780::drive_data(std::optional<uint8_t> nibble) {
  driving_ = true;
  for (int bit = 0; bit < 4; ++bit) {
    port_.drive(pins_.data[bit], nibble ? std::optional<bool>((*nibble >> bit) & 1u) : std::nullopt);
  }
  driving_ = false;
}

void Hd44780::check_contention() {
  if (!reading_ || contention_reported_) return;
  for (int bit = 0; bit < 4; ++bit) {
    if (port_.chip_drives(pins_.data[bit])) {
      contention_reported_ = true;
      report("DB" + std::to_string(4 + bit) + " (pin " + std::to_string(pins_.data[bit]) +
             ") driven by the MCU while the display drives it on a read");
      return;
    }
  }
}

void Hd44780::rows_may_have_changed() {
  auto now_shown = rows();
  if (now_shown == shown_) return;
  shown_ = std::move(now_shown);
  if (on_change_) on_change_();
}

void Hd44780::record(TransferKind kind, uint8_t value, bool accepted) {
  if (transfers_.size() == kTransferLog) transfers_.pop_front();
  transfers_.push_back({clock_.now(), kind, value, accepted});
}

}  // namespace sim
