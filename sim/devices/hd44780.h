// An HD44780 character LCD controller with a 16x2 panel, on the pins of one GPIO port.
//
// It follows the controller's datasheet: power-on reset into the 8-bit interface, 4-bit
// transfers as two nibbles, writes latched on E's falling edge, reads driven while E is high
// (valid only after the data-output delay), the busy flag held for each instruction's
// execution time in virtual time, DDRAM with its address counter, CGRAM, display and cursor
// shift. It reports to Diagnostics whatever the datasheet forbids: E pulses too short or too
// close together, RS/RW or data not set up in time, a write while busy, and data lines driven
// by the MCU while the display drives them.
//
// Not modelled: the character generator (codes outside 0x20-0x7D render as '?', CGRAM
// characters included); the cursor and blinking on the glass; the window of tADD in which the
// address counter still reads its old value (it moves at once, the busy flag covers the 4 us);
// the by-instruction start-up waits (after its 10 ms power-on reset the controller takes a
// function set as any instruction of 37 us); oscillator spread (execution times are those at
// 270 kHz); DB0-DB3 (tied low); the first data read after a write needing an address set; the
// 5x10 font's effect on lines; DDRAM addresses outside the two lines (kept, never shown);
// floating lines are random levels taken at each E rising edge.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "../core/clock.h"
#include "../core/diagnostics.h"
#include "../periph/gpio.h"

namespace sim {

// Which pins of the port carry the display's lines.
struct Hd44780Pins {
  int rs, rw, e;
  std::array<int, 4> data;  // DB4 to DB7
};

// Bus timing limits, in the datasheet's slower (2.7-4.5 V) column.
struct Hd44780Timing {
  Picos enable_high_min = ns(450);   // PWEH
  Picos enable_cycle_min = ns(1000); // tcycE, rise to rise
  Picos address_setup_min = ns(60);  // tAS: RS, RW before E rises
  Picos address_hold_min = ns(20);   // tAH: RS, RW after E falls
  Picos data_setup_min = ns(195);    // tDSW: data before E falls
  Picos data_hold_min = ns(10);      // tH: data after E falls
  Picos data_delay_max = ns(360);    // tDDR: E rise to valid read data
};

// Execution times at the nominal 270 kHz oscillator.
struct Hd44780ExecutionTimes {
  Picos power_on_reset = ms(10);   // busy after power-on, internal reset
  Picos instruction = us(37);
  Picos clear_or_home = us(1520);
  Picos address_update = us(4);    // tADD, after a data write or read
};

class Hd44780 {
 public:
  static constexpr int kColumns = 16;
  static constexpr int kRows = 2;
  static constexpr int kLineLength = 40;  // DDRAM characters per line in two-line mode

  enum class Attachment {
    kConnected,
    // No module on the connector: nothing answers, the data lines sit at their pull-ups.
    kMissing,
    // A module whose data lines are not connected: the MCU's inputs read noise, the display
    // gets nothing usable and stays blank.
    kFloatingData,
  };

  enum class TransferKind { kInstruction, kData, kStatusRead, kDataRead };
  struct Transfer {
    Picos when;  // E's falling edge that completed it
    TransferKind kind;
    uint8_t value;
    bool accepted;  // false when the controller was busy and ignored it
  };

  // The display powers up now, with the board. It listens on the port's pins for as long as
  // the port lives, so it must outlive any further activity on them.
  Hd44780(Gpio& port, Hd44780Pins pins, Clock& clock, Diagnostics& diagnostics,
          Attachment attachment = Attachment::kConnected, Hd44780Timing timing = {},
          Hd44780ExecutionTimes times = {});
  ~Hd44780();
  Hd44780(const Hd44780&) = delete;
  Hd44780& operator=(const Hd44780&) = delete;

  // The module's cable comes loose: from now on it behaves as kMissing.
  void disconnect();

  // What a person sees: two rows of 16 characters, blank cells as spaces, nothing while the
  // display is off or absent.
  std::array<std::string, kRows> rows() const;
  // Called after every change of what rows() returns.
  void on_change(std::function<void()> listener) { on_change_ = std::move(listener); }

  // Controller state, for tests.
  bool busy() const;
  bool four_bit() const { return !eight_bit_; }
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

  // Counters of completed byte transfers.
  uint64_t status_reads() const { return status_reads_; }
  uint64_t bytes_written() const { return bytes_written_; }
  uint64_t data_written() const { return data_written_; }
  // The latest transfers, oldest first (up to kTransferLog of them).
  static constexpr size_t kTransferLog = 1 << 16;
  const std::deque<Transfer>& transfers() const { return transfers_; }
  void clear_transfers() { transfers_.clear(); }

 private:
  void enable_rose();
  void enable_fell();
  void control_changed();
  void data_changed();
  void latch_nibble(uint8_t nibble);
  void execute(bool rs, uint8_t byte, Picos first_nibble_at);
  void instruction(uint8_t byte);
  void write_data(uint8_t byte);
  void step_address();
  void shift_display(bool left);
  uint8_t read_byte(bool rs);
  void drive_data(std::optional<uint8_t> nibble);
  void check_contention();
  void rows_may_have_changed();
  void record(TransferKind kind, uint8_t value, bool accepted);
  void report(const std::string& message);
  uint8_t data_levels() const;
  static char glyph(uint8_t code);

  Gpio& port_;
  Hd44780Pins pins_;
  Clock& clock_;
  Diagnostics& diagnostics_;
  Attachment attachment_;
  Hd44780Timing timing_;
  Hd44780ExecutionTimes times_;

  // Controller registers.
  bool eight_bit_ = true, two_lines_ = false, large_font_ = false;
  bool display_on_ = false, cursor_on_ = false, blink_on_ = false;
  bool increment_ = true, shift_on_write_ = false;
  int display_shift_ = 0;
  uint8_t ac_ = 0;
  bool cgram_selected_ = false;
  std::array<uint8_t, 128> ddram_{};
  std::array<uint8_t, 64> cgram_{};
  Picos busy_until_ = 0;

  // Bus state.
  bool enable_ = false;
  bool reading_ = false;           // E is high with RW high: the display drives the data lines
  bool second_nibble_ = false;     // 4-bit interface: the next transfer is the low nibble
  uint8_t high_nibble_ = 0;
  Picos high_nibble_at_ = 0;
  bool high_nibble_rs_ = false, high_nibble_read_ = false;
  uint8_t read_value_ = 0;         // byte being read out, latched on its first nibble
  std::optional<Picos> last_rise_, last_fall_;
  Picos control_changed_at_ = 0, data_changed_at_ = 0;
  bool last_fall_was_write_ = false;
  std::optional<Clock::EventId> data_valid_event_;
  bool driving_ = false;           // inside drive_data: pin changes are our own
  bool contention_reported_ = false;
  uint32_t noise_ = 0x2545F491u;   // floating lines

  std::array<std::string, kRows> shown_;
  std::function<void()> on_change_;
  uint64_t status_reads_ = 0, bytes_written_ = 0, data_written_ = 0;
  std::deque<Transfer> transfers_;
};

}  // namespace sim
