// The HD44780U controller behind its pins: the interface register (8 bits, or 4 bits as two
// nibbles), the instruction set, DDRAM and CGRAM with the address counter, each instruction's
// busy time at the oscillator's frequency, the power-on reset and the initialisation by
// instruction. The pin bus (hd44780_bus.h) hands it nibbles as E latches them; it takes them as
// the silicon does, so an interface out of step lands the wrong bytes, as it would on glass.
//
// What it reports (HD44780U datasheet, "Initializing by Instruction" and the instruction table):
// a first write within 40 ms of power-on (the wait after VCC reaches 2.7 V), the second of the
// three 0x3 function-set nibbles within 4.1 ms of the first and the third within 100 us of the
// second, every nibble written while busy (not taken), and every byte the controller takes other
// than the bus meant it: two nibbles of different registers or directions, and each byte taken
// while the interface is out of step with the nibbles as written (the first 64 of a stretch,
// then one line saying so). The bus cannot tell a
// function set of the initialisation from a 4-bit byte 0x3X: 0x3 instruction nibbles with no
// other transfer between them count as the initialisation's, and a byte one of them completes is
// not held against the interface (that is what they are for).
//
// Not modelled: the character generator (codes outside 0x20-0x7D render as '?', CGRAM
// characters included); the cursor and blinking on the glass; the window of tADD in which the
// address counter still reads its old value (it moves at once, the busy flag covers tADD); the
// first data read after a write needing an address set; the 5x10 font's effect on lines; DDRAM
// addresses outside the two lines (kept, never shown); DB0-DB3 (tied low on a 4-bit bus).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "../core/clock.h"
#include "../core/diagnostics.h"

namespace sim {

// Execution times at the nominal 270 kHz oscillator; they scale with 1/fosc.
struct Hd44780ExecutionTimes {
  Picos instruction = us(37);
  Picos clear_or_home = us(1520);
  Picos address_update = us(4);  // tADD, after a data write or read
};

// The datasheet's waits that are stated in time, whatever the oscillator.
struct Hd44780StartUpWaits {
  Picos power_on_busy = ms(10);       // the internal reset keeps BF set after VCC rises
  Picos after_power_on = ms(40);      // before the first instruction, from VCC at 2.7 V
  Picos after_first_function_set = us(4100);
  Picos after_second_function_set = us(100);
};

class Hd44780Controller {
 public:
  static constexpr int kColumns = 16;
  static constexpr int kRows = 2;
  static constexpr int kLineLength = 40;  // DDRAM characters per line in two-line mode
  static constexpr double kNominalOscillatorHz = 270e3;

  // The glass as fixed rows of characters, kept and compared at every byte without building
  // strings; rows() gives them as strings.
  using Glass = std::array<std::array<char, kColumns>, kRows>;
  static constexpr Glass kBlankGlass = [] {
    Glass g{};
    for (auto& row : g) row.fill(' ');
    return g;
  }();
  static std::array<std::string, kRows> as_rows(const Glass& glass);

  enum class TransferKind { kInstruction, kData, kStatusRead, kDataRead };
  struct Transfer {
    Picos when;  // E's falling edge that completed it
    TransferKind kind;
    uint8_t value;  // the byte; for a nibble that was not taken, its four bits
    bool accepted;  // false for a nibble written while the controller was busy
  };

  // Power comes up now.
  Hd44780Controller(Clock& clock, Diagnostics& diagnostics, Hd44780ExecutionTimes times = {},
                    Hd44780StartUpWaits waits = {});
  Hd44780Controller(const Hd44780Controller&) = delete;
  Hd44780Controller& operator=(const Hd44780Controller&) = delete;

  // VCC falls and rises again now: every register and both memories are lost, and the internal
  // reset runs as at first power-up.
  void power_cycle();
  // The RC oscillator's frequency (190 to 350 kHz over the datasheet's range, 270 kHz typical).
  void set_oscillator_hz(double hz);
  double oscillator_hz() const { return oscillator_hz_; }

  // The pin bus, at E's falling edge of a write: one transfer of DB7-DB4.
  void write_nibble(bool rs, uint8_t nibble);
  // At E's rising edge of a read: the nibble the controller puts on DB7-DB4.
  uint8_t read_nibble(bool rs);
  // At E's falling edge of that read.
  void read_nibble_done(bool rs);

  // What the glass shows: two rows of 16 characters, nothing while the display is off.
  std::array<std::string, kRows> rows() const { return as_rows(shown_); }
  const Glass& glass() const { return shown_; }
  // Called after every change of what rows() returns.
  void on_change(std::function<void()> listener) { on_change_ = std::move(listener); }

  bool busy() const { return clock_.now() < busy_until_; }
  bool four_bit() const { return !interface_.eight_bit; }
  bool two_lines() const { return two_lines_; }
  bool large_font() const { return large_font_; }
  bool display_on() const { return display_on_; }
  bool cursor_on() const { return cursor_on_; }
  bool blink_on() const { return blink_on_; }
  bool increment() const { return increment_; }
  bool shift_on_write() const { return shift_on_write_; }
  int display_shift() const { return display_shift_; }
  uint8_t address_counter() const { return ac_; }
  bool addressing_cgram() const { return cgram_selected_; }
  uint8_t ddram(uint8_t address) const { return ddram_[address & 0x7F]; }
  uint8_t cgram(uint8_t address) const { return cgram_[address & 0x3F]; }
  // 4-bit interface, one nibble of a byte in: the next nibble completes it.
  bool holds_half_byte() const { return !interface_.eight_bit && interface_.second; }

  uint64_t status_reads() const { return status_reads_; }
  uint64_t bytes_written() const { return bytes_written_; }
  uint64_t data_written() const { return data_written_; }
  static constexpr size_t kTransferLog = 1 << 16;
  const std::deque<Transfer>& transfers() const { return transfers_; }
  void clear_transfers() { transfers_.clear(); }

 private:
  // The interface register's framing: what a nibble on DB7-DB4 will be taken as.
  struct Framing {
    bool eight_bit = true;
    bool second = false;  // 4-bit: the next transfer is the low nibble
    uint8_t high = 0;     // the high nibble of the write in progress
    bool high_rs = false, high_read = false;
  };
  struct Taken {
    uint8_t byte;
    bool after_read;  // 4-bit: the first half of the transfer was a read
    bool rs_changed;  // 4-bit: the two nibbles came with different RS
  };
  static bool same_framing(const Framing& a, const Framing& b);
  // Takes a written nibble into `framing`; returns the byte it completes, if any.
  static std::optional<Taken> take_write(Framing& framing, bool rs, uint8_t nibble);
  static void take_read(Framing& framing, bool rs);
  static void apply_function_set(Framing& framing, bool rs, uint8_t byte);

  void check_start_up_waits(bool rs, uint8_t nibble);
  void execute(bool rs, uint8_t byte);
  void instruction(uint8_t byte);
  void write_data(uint8_t byte);
  void step_address();
  void shift_display(bool left);
  uint8_t read_byte(bool rs);
  Picos scaled(Picos at_nominal) const;
  void out_of_step(bool rs, uint8_t taken, std::optional<uint8_t> meant);
  Glass glass_now() const;
  void rows_may_have_changed();
  void cell_may_have_changed(uint8_t address);  // after a DDRAM write, the display not shifting
  void record(TransferKind kind, uint8_t value, bool accepted);
  void report(const std::string& message);
  static char glyph(uint8_t code);

  Clock& clock_;
  Diagnostics& diagnostics_;
  Hd44780ExecutionTimes times_;
  Hd44780StartUpWaits waits_;
  double oscillator_hz_ = kNominalOscillatorHz;

  // Registers, as the power-on reset leaves them.
  Framing interface_;
  bool two_lines_ = false, large_font_ = false;
  bool display_on_ = false, cursor_on_ = false, blink_on_ = false;
  bool increment_ = true, shift_on_write_ = false;
  int display_shift_ = 0;
  uint8_t ac_ = 0;
  bool cgram_selected_ = false;
  std::array<uint8_t, 128> ddram_{};
  std::array<uint8_t, 64> cgram_{};
  Picos busy_until_ = 0;
  uint8_t read_value_ = 0;  // the byte being read out, latched at its first nibble

  // The interface as the nibbles on the bus meant it: the same framing, but it never misses a
  // nibble. Where the two differ the controller is out of step with its master.
  Framing meant_;
  int out_of_step_reports_ = 0;

  // Initialisation by instruction, as seen on the bus.
  Picos powered_at_ = 0;
  bool written_since_power_on_ = false;
  int function_set_run_ = 0;  // 0x3 instruction nibbles in a row
  Picos function_set_at_ = 0;

  Glass shown_ = kBlankGlass;
  std::function<void()> on_change_;
  uint64_t status_reads_ = 0, bytes_written_ = 0, data_written_ = 0;
  std::deque<Transfer> transfers_;
};

}  // namespace sim
