// The display's start-up on its own: the waits of the initialisation by instruction, execution
// times over the oscillator's spread, an interface that a reset of the MCU left halfway through
// a byte, and a power cycle.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "pin_master.h"

namespace lcdtest {
namespace {

using sim::ms;
using sim::Picos;

// The waits a master leaves between the start-up nibbles, each up to E's falling edge.
struct Waits {
  Picos power_on, first, second, third, interface;
};
// Just past the datasheet's minimums; after the third set and the 4-bit switch, one function
// set's execution at the slowest oscillator (37 us * 270 / 190 = 52.6 us).
constexpr Waits kDatasheet{ms(40) + us(10), us(4110), us(101), us(53), us(53)};
// What the driver's counted loops gave at 168 MHz before they were counted for the datasheet.
constexpr Waits kShortWaits{us(19700), us(1970), us(1970), us(1970), us(400)};

constexpr Picos kNibbleToFall = ns(600);  // Master: set-up and E high
constexpr Picos kFallToFall = ns(1200);   // Master: E low, set-up and E high

// The initialisation by instruction as the driver does it, from now: three 0x3 function sets,
// the switch to 4 bits, then the commands, each followed by busy-flag polls.
void initialise(Master& m, const Waits& w) {
  m.wait(w.power_on - kNibbleToFall);
  m.write_nibble(false, 0x3);
  m.wait(w.first - kFallToFall);
  m.write_nibble(false, 0x3);
  m.wait(w.second - kFallToFall);
  m.write_nibble(false, 0x3);
  m.wait(w.third - kFallToFall);
  m.write_nibble(false, 0x2);
  m.wait(w.interface - kFallToFall);
  for (uint8_t command : {0x28, 0x08, 0x01, 0x06, 0x0C}) m.command_polled(command);
}

void write_text(Master& m, const std::string& text) {
  for (char c : text) m.data_polled(static_cast<uint8_t>(c));
}

// The off prompt as the driver writes it, each row from its first column.
void write_prompt(Master& m) {
  m.command_polled(0x80);
  write_text(m, "System OFF Press");
  m.command_polled(0xC0);
  write_text(m, "C+Z 2s to Start");
}
const std::array<std::string, 2> kPrompt{"System OFF Press", "C+Z 2s to Start "};

TEST(Hd44780StartUp, ReportsEveryWaitTheInitialisationByInstructionNeeds) {
  struct Case {
    const char* name;
    double oscillator_hz;
    Waits waits;
    std::vector<const char*> findings;  // empty: none at all
  };
  const Case cases[] = {
      {"datasheet waits, typical oscillator", 270e3, kDatasheet, {}},
      {"datasheet waits, slowest oscillator", 190e3, kDatasheet, {}},
      {"datasheet waits, fastest oscillator", 350e3, kDatasheet, {}},
      {"power-on wait for 4.5 V only", 270e3, {ms(16), us(4110), us(101), us(53), us(53)}, {"after power-on"}},
      {"first set followed too soon", 270e3, {ms(41), us(4000), us(101), us(53), us(53)}, {"after the first"}},
      {"second set followed too soon", 270e3, {ms(41), us(4110), us(90), us(53), us(53)}, {"after the second"}},
      {"4-bit switch within the third set's execution", 270e3, {ms(41), us(4110), us(101), us(30), us(53)},
       {"written while busy"}},
      {"commands within the 4-bit switch's execution", 190e3, {ms(41), us(4110), us(101), us(53), us(45)},
       {"written while busy"}},
      {"the driver's former counted waits", 270e3, kShortWaits, {"after power-on", "after the first"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBoard m;
    m.lcd.set_oscillator_hz(c.oscillator_hz);
    initialise(m.master, c.waits);
    const std::string found = m.board.diagnostics().describe();
    if (c.findings.empty()) {
      EXPECT_TRUE(m.board.diagnostics().empty()) << found;
      write_text(m.master, "Hi");
      EXPECT_EQ(m.lcd.rows()[0], "Hi" + std::string(14, ' '));
      EXPECT_TRUE(m.lcd.four_bit() && m.lcd.two_lines());
    }
    for (const char* finding : c.findings) EXPECT_NE(found.find(finding), std::string::npos) << found;
  }
}

TEST(Hd44780StartUp, ExecutionTimesFollowTheOscillator) {
  struct Case {
    double oscillator_hz;
    uint8_t command;
    double busy_us;  // the datasheet's time at 270 kHz, times 270 kHz / fosc
  };
  const Case cases[] = {
      {270e3, 0x0C, 37.0},    {190e3, 0x0C, 52.579}, {350e3, 0x0C, 28.543},
      {270e3, 0x01, 1520.0},  {190e3, 0x01, 2160.0}, {350e3, 0x02, 1172.571},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.oscillator_hz) + " Hz, command " + std::to_string(c.command));
    ModelBoard m;
    m.lcd.set_oscillator_hz(c.oscillator_hz);
    initialise(m.master, kDatasheet);
    m.master.write_byte(false, c.command);
    const Picos executed = m.board.clock().now() - ns(600);  // E fell, then the master's low time
    const Picos busy = static_cast<Picos>(c.busy_us * 1e6);
    m.board.clock().advance_to(executed + busy - ns(5));
    EXPECT_TRUE(m.lcd.busy());
    m.board.clock().advance_to(executed + busy + ns(5));
    EXPECT_FALSE(m.lcd.busy());
  }
}

// What the display holds when the MCU alone resets: half a byte of either register, or the
// first half of a status read.
struct HalfByte {
  enum class Kind { kInstruction, kData, kStatusRead } kind;
  uint8_t nibble;
};

void leave_half_a_byte(Master& m, const HalfByte& half) {
  switch (half.kind) {
    case HalfByte::Kind::kInstruction: m.write_nibble(false, half.nibble); break;
    case HalfByte::Kind::kData: m.write_nibble(true, half.nibble); break;
    case HalfByte::Kind::kStatusRead:
      m.set_data_output(false);
      m.read_nibble(false);
      m.set_data_output(true);
      break;
  }
}

TEST(Hd44780StartUp, TheInitialisationBringsAnInterfaceLeftHalfwayThroughAByteIntoStep) {
  std::vector<HalfByte> halves;
  for (uint8_t nibble = 0; nibble < 16; ++nibble) {
    halves.push_back({HalfByte::Kind::kInstruction, nibble});
    halves.push_back({HalfByte::Kind::kData, nibble});
  }
  halves.push_back({HalfByte::Kind::kStatusRead, 0});
  for (double oscillator_hz : {190e3, 270e3, 350e3}) {
    for (const HalfByte& half : halves) {
      SCOPED_TRACE(std::to_string(oscillator_hz) + " Hz, kind " + std::to_string(int(half.kind)) + " nibble " +
                   std::to_string(half.nibble));
      ModelBoard m;
      m.lcd.set_oscillator_hz(oscillator_hz);
      initialise(m.master, kDatasheet);
      write_text(m.master, "old text");
      leave_half_a_byte(m.master, half);
      ASSERT_TRUE(m.lcd.holds_half_byte());
      // The MCU restarts: the driver's start-up runs again on a display that kept its state.
      initialise(m.master, kDatasheet);
      write_text(m.master, "new");
      EXPECT_EQ(m.lcd.rows()[0], "new" + std::string(13, ' '));
      EXPECT_TRUE(m.lcd.four_bit() && m.lcd.two_lines() && !m.lcd.holds_half_byte());
      EXPECT_TRUE(m.board.diagnostics().empty()) << m.board.diagnostics().describe();
    }
  }
}

TEST(Hd44780StartUp, ShortWaitsAtTheSlowOscillatorLeaveTheDisplayOutOfStepAsOnGlass) {
  // Half of a clear-type instruction held: the first 0x3 completes "return home", 2.16 ms at
  // 190 kHz, and the second set 1.97 ms later is lost. The nibbles then pair wrongly until a
  // lost nibble of 0x28 brings them back into step, with the controller left in one-line mode.
  ModelBoard m;
  m.lcd.set_oscillator_hz(190e3);
  initialise(m.master, kDatasheet);
  write_text(m.master, "old text");
  leave_half_a_byte(m.master, {HalfByte::Kind::kInstruction, 0x0});
  m.board.diagnostics().clear();
  initialise(m.master, kShortWaits);
  write_prompt(m.master);
  EXPECT_FALSE(m.lcd.two_lines()) << "one-line mode";
  EXPECT_EQ(m.lcd.rows(), (std::array<std::string, 2>{"System OFF Press", std::string(16, ' ')}))
      << "the second row is not driven";
  const std::string found = m.board.diagnostics().describe();
  EXPECT_NE(found.find("after the first"), std::string::npos) << found;
  EXPECT_NE(found.find("written while busy"), std::string::npos) << found;
  EXPECT_NE(found.find("taken out of step"), std::string::npos) << found;

  // At the typical oscillator the home is over in 1.52 ms: only the short wait is reported.
  ModelBoard typical;
  initialise(typical.master, kDatasheet);
  leave_half_a_byte(typical.master, {HalfByte::Kind::kInstruction, 0x0});
  typical.board.diagnostics().clear();
  initialise(typical.master, kShortWaits);
  write_prompt(typical.master);
  EXPECT_EQ(typical.lcd.rows(), kPrompt);
  EXPECT_EQ(typical.board.diagnostics().describe().find("out of step"), std::string::npos)
      << typical.board.diagnostics().describe();
}

TEST(Hd44780StartUp, APowerCycleStartsTheDisplayAfreshWhileAResetOfTheMcuDoesNot) {
  ModelBoard m;
  initialise(m.master, kDatasheet);
  write_text(m.master, "kept");
  m.master.write_nibble(false, 0x8);
  ASSERT_TRUE(m.lcd.holds_half_byte());

  m.lcd.power_cycle();
  EXPECT_FALSE(m.lcd.four_bit() || m.lcd.two_lines() || m.lcd.display_on() || m.lcd.holds_half_byte());
  EXPECT_EQ(m.lcd.ddram(0), ' ') << "display memory is lost";
  EXPECT_TRUE(m.lcd.busy()) << "the internal reset runs for 10 ms";
  m.master.wait(ms(9));
  EXPECT_TRUE(m.lcd.busy());
  m.master.wait(ms(1));
  EXPECT_FALSE(m.lcd.busy());
  // The 40 ms before the first instruction count again from the power cycle.
  ASSERT_TRUE(m.board.diagnostics().empty()) << m.board.diagnostics().describe();
  initialise(m.master, {ms(15), us(4110), us(101), us(53), us(53)});
  EXPECT_NE(m.board.diagnostics().describe().find("after power-on"), std::string::npos);
  write_text(m.master, "new");
  EXPECT_EQ(m.lcd.rows()[0], "new" + std::string(13, ' '));
}

}  // namespace
}  // namespace lcdtest
