#include "hd44780_controller.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "../core/hex.h"

namespace sim {
namespace {
constexpr uint8_t kBlank = 0x20;
constexpr uint8_t kBusyFlag = 0x80;
constexpr uint8_t kRow1 = 0x40;
constexpr int kOneLineLength = 80;
// DB7-DB4 = 0011: the function set "8-bit interface" of the initialisation by instruction.
constexpr uint8_t kFunctionSet8BitNibble = 0x3;
// A controller out of step takes every later byte wrongly; past this many in a row, one line.
constexpr int kOutOfStepReports = 64;

std::string milliseconds(Picos t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f ms", to_ms(t));
  return buf;
}

std::string microseconds(Picos t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f us", to_us(t));
  return buf;
}
}  // namespace

Hd44780Controller::Hd44780Controller(Clock& clock, Diagnostics& diagnostics, Hd44780ExecutionTimes times,
                                     Hd44780StartUpWaits waits)
    : clock_(clock), diagnostics_(diagnostics), times_(times), waits_(waits) {
  power_cycle();
}

void Hd44780Controller::power_cycle() {
  // The internal reset circuit: display clear, 8-bit interface, one line, 5x8 dots, display,
  // cursor and blinking off, increment without shift; busy until it is done.
  const Picos now = clock_.now();
  interface_ = Framing{};
  meant_ = Framing{};
  two_lines_ = large_font_ = false;
  display_on_ = cursor_on_ = blink_on_ = false;
  increment_ = true;
  shift_on_write_ = false;
  display_shift_ = 0;
  ac_ = 0;
  cgram_selected_ = false;
  ddram_.fill(kBlank);
  cgram_.fill(0);
  read_value_ = 0;
  busy_until_ = now + waits_.power_on_busy;
  out_of_step_reports_ = 0;
  powered_at_ = now;
  written_since_power_on_ = false;
  function_set_run_ = 0;
  rows_may_have_changed();
}

void Hd44780Controller::set_oscillator_hz(double hz) {
  if (!(hz > 0)) throw std::invalid_argument("HD44780 oscillator frequency must be positive");
  oscillator_hz_ = hz;
}

Picos Hd44780Controller::scaled(Picos at_nominal) const {
  // Every execution time is a count of oscillator periods.
  return static_cast<Picos>(std::llround(static_cast<double>(at_nominal) * kNominalOscillatorHz / oscillator_hz_));
}

void Hd44780Controller::report(const std::string& message) { diagnostics_.report(clock_.now(), "HD44780", message); }

bool Hd44780Controller::same_framing(const Framing& a, const Framing& b) {
  if (a.eight_bit != b.eight_bit || a.second != b.second) return false;
  return !a.second || (a.high == b.high && a.high_rs == b.high_rs && a.high_read == b.high_read);
}

std::optional<Hd44780Controller::Taken> Hd44780Controller::take_write(Framing& framing, bool rs, uint8_t nibble) {
  // On a 4-bit bus DB3-DB0 are tied low: in 8-bit mode a nibble is the byte's high half.
  if (framing.eight_bit) return Taken{static_cast<uint8_t>(nibble << 4), false, false};
  if (!framing.second) {
    framing = {.eight_bit = false, .second = true, .high = nibble, .high_rs = rs, .high_read = false};
    return std::nullopt;
  }
  framing.second = false;
  // After a read's first half the input latch still holds the last written high nibble.
  return Taken{static_cast<uint8_t>((framing.high << 4) | nibble), framing.high_read, framing.high_rs != rs};
}

void Hd44780Controller::take_read(Framing& framing, bool rs) {
  if (framing.eight_bit) return;
  if (!framing.second) {
    framing.second = true;
    framing.high_read = true;
    framing.high_rs = rs;
    return;
  }
  framing.second = false;
}

void Hd44780Controller::apply_function_set(Framing& framing, bool rs, uint8_t byte) {
  if (!rs && (byte & 0xE0) == 0x20) framing.eight_bit = (byte & 0x10) != 0;
}

void Hd44780Controller::check_start_up_waits(bool rs, uint8_t nibble) {
  // The waits of the initialisation by instruction are stated in time, not in oscillator
  // periods, and hold whatever the controller made of the nibbles.
  const Picos now = clock_.now();
  if (!written_since_power_on_) {
    written_since_power_on_ = true;
    if (now - powered_at_ <= waits_.after_power_on) {
      report("first write " + milliseconds(now - powered_at_) + " after power-on, the initialisation needs more than " +
             milliseconds(waits_.after_power_on) + " after VCC rises to 2.7 V");
    }
  }
  if (rs || nibble != kFunctionSet8BitNibble) {
    function_set_run_ = 0;
    return;
  }
  ++function_set_run_;
  const Picos gap = now - function_set_at_;
  function_set_at_ = now;
  if (function_set_run_ == 2 && gap <= waits_.after_first_function_set) {
    report("second function set (0x3) " + milliseconds(gap) + " after the first, the initialisation needs more than " +
           milliseconds(waits_.after_first_function_set));
  } else if (function_set_run_ == 3 && gap <= waits_.after_second_function_set) {
    report("third function set (0x3) " + microseconds(gap) + " after the second, the initialisation needs more than " +
           microseconds(waits_.after_second_function_set));
  }
}

void Hd44780Controller::write_nibble(bool rs, uint8_t nibble) {
  nibble &= 0x0F;
  check_start_up_waits(rs, nibble);
  // The function sets of the initialisation exist to bring an interface of unknown state into
  // step: whatever byte one of them completes is expected.
  const bool resynchronising = function_set_run_ > 0;
  const std::optional<Taken> meant = take_write(meant_, rs, nibble);
  if (meant) apply_function_set(meant_, rs, meant->byte);

  if (busy()) {
    // "When BF is 1 ... the next instruction will not be accepted": the nibble is lost, and on a
    // 4-bit bus the interface falls out of step.
    report("nibble " + hex2(nibble) + (rs ? " (data)" : " (instruction)") + " written while busy (" +
           microseconds(busy_until_ - clock_.now()) + " left), not taken");
    record(rs ? TransferKind::kData : TransferKind::kInstruction, nibble, false);
    return;
  }
  const std::optional<Taken> taken = take_write(interface_, rs, nibble);
  if (taken) {
    if (!resynchronising) {
      if (taken->after_read) report("4-bit transfer mixes a read and a written nibble");
      else if (taken->rs_changed) report("RS changed between the two nibbles of a write");
      if (!meant || meant->byte != taken->byte) out_of_step(rs, taken->byte, meant ? std::optional(meant->byte) : std::nullopt);
    }
    execute(rs, taken->byte);
  }
  if (same_framing(interface_, meant_)) out_of_step_reports_ = 0;
}

void Hd44780Controller::out_of_step(bool rs, uint8_t taken, std::optional<uint8_t> meant) {
  if (out_of_step_reports_ > kOutOfStepReports) return;
  if (++out_of_step_reports_ > kOutOfStepReports) {
    report("further bytes taken out of step are not reported until the interface is back in step");
    return;
  }
  report(std::string(rs ? "data " : "instruction ") + hex2(taken) + " taken out of step with the bus (" +
         (meant ? "it meant " + hex2(*meant) : std::string("it had sent the first nibble of a byte")) + ")");
}

uint8_t Hd44780Controller::read_nibble(bool rs) {
  if (interface_.eight_bit || !interface_.second) {
    read_value_ = read_byte(rs);
    return static_cast<uint8_t>(read_value_ >> 4);
  }
  if (!interface_.high_read) {
    report("4-bit transfer mixes a written and a read nibble");
    read_value_ = read_byte(rs);
  } else if (rs != interface_.high_rs) {
    report("RS changed between the two nibbles of a read");
  }
  return read_value_ & 0x0F;
}

void Hd44780Controller::read_nibble_done(bool rs) {
  function_set_run_ = 0;
  take_read(meant_, rs);
  const bool completes = interface_.eight_bit || interface_.second;
  take_read(interface_, rs);
  if (same_framing(interface_, meant_)) out_of_step_reports_ = 0;
  if (!completes) return;
  if (rs) {
    // The read moves the address counter like a write does.
    step_address();
    busy_until_ = clock_.now() + scaled(times_.instruction + times_.address_update);
    record(TransferKind::kDataRead, read_value_, true);
  } else {
    ++status_reads_;
    record(TransferKind::kStatusRead, read_value_, true);
  }
}

std::array<std::string, Hd44780Controller::kRows> Hd44780Controller::as_rows(const Glass& glass) {
  std::array<std::string, kRows> out;
  for (int row = 0; row < kRows; ++row) out[row].assign(glass[row].data(), kColumns);
  return out;
}

Hd44780Controller::Glass Hd44780Controller::glass_now() const {
  Glass out = kBlankGlass;
  if (!display_on_) return out;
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

char Hd44780Controller::glyph(uint8_t code) {
  // Character ROM A00 matches ASCII from 0x20 to 0x7D (0x5C aside, a yen sign on the glass).
  return code >= 0x20 && code <= 0x7D ? static_cast<char>(code) : '?';
}

void Hd44780Controller::execute(bool rs, uint8_t byte) {
  ++bytes_written_;
  record(rs ? TransferKind::kData : TransferKind::kInstruction, byte, true);
  if (rs) {
    write_data(byte);
  } else {
    instruction(byte);
    rows_may_have_changed();
  }
}

void Hd44780Controller::instruction(uint8_t byte) {
  const Picos now = clock_.now();
  busy_until_ = now + scaled(times_.instruction);
  if (byte & 0x80) {  // set DDRAM address
    ac_ = byte & 0x7F;
    cgram_selected_ = false;
  } else if (byte & 0x40) {  // set CGRAM address
    ac_ = byte & 0x3F;
    cgram_selected_ = true;
  } else if (byte & 0x20) {  // function set: DL, N, F
    apply_function_set(interface_, false, byte);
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
    busy_until_ = now + scaled(times_.clear_or_home);
  } else if (byte & 0x01) {  // clear display
    ddram_.fill(kBlank);
    ac_ = 0;
    cgram_selected_ = false;
    increment_ = true;
    display_shift_ = 0;
    busy_until_ = now + scaled(times_.clear_or_home);
  }
}

void Hd44780Controller::write_data(uint8_t byte) {
  ++data_written_;
  busy_until_ = clock_.now() + scaled(times_.instruction + times_.address_update);
  // CGRAM characters show as '?' whatever their dots: a CGRAM write leaves the glass alone.
  if (cgram_selected_) {
    cgram_[ac_ & 0x3F] = byte;
  } else {
    ddram_[ac_ & 0x7F] = byte;
    if (shift_on_write_) {
      shift_display(increment_);
      rows_may_have_changed();
    } else {
      cell_may_have_changed(ac_ & 0x7F);
    }
  }
  step_address();
}

void Hd44780Controller::cell_may_have_changed(uint8_t address) {
  // Where glass_now() shows DDRAM `address`, if anywhere: one cell to look at, not the glass.
  if (!display_on_) return;
  const int length = two_lines_ ? kLineLength : kOneLineLength;
  const int row = two_lines_ && address >= kRow1 ? 1 : 0;
  const int place = address - row * kRow1;
  if (place >= length) return;  // between the lines, never shown
  const int column = ((place - display_shift_) % length + length) % length;
  if (column >= kColumns) return;
  const char shown = glyph(ddram_[address]);
  if (shown_[row][column] == shown) return;
  shown_[row][column] = shown;
  if (on_change_) on_change_();
}

void Hd44780Controller::step_address() {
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

void Hd44780Controller::shift_display(bool left) {
  const int length = two_lines_ ? kLineLength : kOneLineLength;
  display_shift_ = (display_shift_ + (left ? 1 : length - 1)) % length;
}

uint8_t Hd44780Controller::read_byte(bool rs) {
  if (!rs) return static_cast<uint8_t>((busy() ? kBusyFlag : 0) | (ac_ & 0x7F));
  if (busy()) report("data read while busy");
  return cgram_selected_ ? cgram_[ac_ & 0x3F] : ddram_[ac_ & 0x7F];
}

void Hd44780Controller::rows_may_have_changed() {
  const Glass now_shown = glass_now();
  if (now_shown == shown_) return;
  shown_ = now_shown;
  if (on_change_) on_change_();
}

void Hd44780Controller::record(TransferKind kind, uint8_t value, bool accepted) {
  if (transfers_.size() == kTransferLog) transfers_.pop_front();
  transfers_.push_back({clock_.now(), kind, value, accepted});
}

}  // namespace sim
