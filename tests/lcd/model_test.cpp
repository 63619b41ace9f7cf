// The HD44780 model on its own, driven pin by pin with chosen timings: it must accept what the
// datasheet allows and report what it forbids.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "board/lcd_wiring.h"
#include "board/stm32f407.h"
#include "devices/hd44780.h"
#include "pin_master.h"

namespace lcdtest {
namespace {

TEST(Hd44780Model, DatasheetTimingIsAcceptedAndTextRendered) {
  ModelBoard m;
  EXPECT_FALSE(m.lcd.four_bit()) << "powers up in 8-bit mode";
  m.master.start_up();
  EXPECT_TRUE(m.lcd.four_bit() && m.lcd.two_lines() && m.lcd.display_on());
  for (char c : std::string("Hi")) {
    m.master.write_byte(true, static_cast<uint8_t>(c));
    m.master.wait(us(45));
  }
  m.master.command(0xC0 | 14);
  m.master.write_byte(true, '!');
  m.master.wait(us(45));
  EXPECT_EQ(m.lcd.rows()[0], "Hi" + std::string(14, ' '));
  EXPECT_EQ(m.lcd.rows()[1], std::string(14, ' ') + "! ");
  EXPECT_EQ(m.master.read_byte(false), 0x4F) << "ready, address counter past the '!'";
  m.master.command(0x80 | 1);
  EXPECT_EQ(m.master.read_byte(true), 'i') << "data read from DDRAM";
  EXPECT_EQ(m.lcd.data_written(), 3u);
  EXPECT_TRUE(m.board.diagnostics().empty()) << m.board.diagnostics().describe();
}

TEST(Hd44780Model, BusyFlagLastsEachInstructionsExecutionTime) {
  struct Case {
    bool rs;
    uint8_t byte;
    sim::Picos busy;
  };
  const Case cases[] = {
      {false, 0x01, us(1520)}, {false, 0x02, us(1520)}, {false, 0x0C, us(37)},
      {false, 0x85, us(37)},   {true, 'A', us(41)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.byte));
    ModelBoard m;
    m.master.start_up();
    m.master.write_byte(c.rs, c.byte);
    const sim::Picos written = m.board.clock().now() - ns(600);  // E fell, then the low time
    m.board.clock().advance_to(written + c.busy - ns(1));
    EXPECT_TRUE(m.lcd.busy());
    m.board.clock().advance_to(written + c.busy);
    EXPECT_FALSE(m.lcd.busy());
  }
}

TEST(Hd44780Model, ReportsWhatTheDatasheetForbids) {
  struct Case {
    const char* name;
    std::function<void(Master&)> act;
    const char* finding;
  };
  const Case cases[] = {
      {"short E pulse", [](Master& m) { m.write_byte(true, 'A', {.high = ns(300), .data_before_fall = ns(250)}); }, "below PWEH"},
      {"E cycle too short", [](Master& m) { m.write_byte(true, 'A', {.low = ns(300)}); }, "below tcycE"},
      {"RS set up too late", [](Master& m) { m.write_byte(true, 'A', {.setup = ns(20)}); }, "below tAS"},
      {"data changed just before E falls",
       [](Master& m) {
         m.write_nibble(true, 0x4);
         m.write_nibble(true, 0x1, {.data_before_fall = ns(100)});
       },
       "below tDSW"},
      {"write while busy", [](Master& m) { m.write_byte(false, 0x01); m.write_byte(true, 'A'); }, "written while busy"},
      {"RS changed while E is high",
       [](Master& m) {
         m.select(true, false);
         m.wait(ns(100));
         m.line(kE, true);
         m.wait(ns(200));
         m.line(kRs, false);
         m.wait(ns(300));
         m.line(kE, false);
       },
       "changed while E is high"},
      {"read with the data lines still outputs",
       [](Master& m) { m.read_nibble(false); m.read_nibble(false); },
       "driven by the MCU while the display drives it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBoard m;
    m.master.start_up();
    ASSERT_TRUE(m.board.diagnostics().empty()) << m.board.diagnostics().describe();
    c.act(m.master);
    const std::string found = m.board.diagnostics().describe();
    EXPECT_NE(found.find(c.finding), std::string::npos) << found;
  }
}

TEST(Hd44780Model, WritesBeforeThePowerOnResetEndsAreIgnoredAndReported) {
  ModelBoard m;
  m.master.wait(sim::ms(5));
  m.master.write_nibble(false, 0x2);  // would switch to 4 bits
  EXPECT_FALSE(m.lcd.four_bit());
  EXPECT_NE(m.board.diagnostics().describe().find("written while busy"), std::string::npos);
}

TEST(Hd44780Model, AReadSampledBeforeTheDataDelayGetsNoValidData) {
  ModelBoard m;
  m.master.start_up();
  m.master.write_byte(false, 0x01);  // busy for 1.52 ms
  const uint8_t early = m.master.read_byte(false, {.sample_after_rise = ns(100)});
  EXPECT_EQ(early & 0x80, 0) << "the busy flag is not valid yet";
  const uint8_t in_time = m.master.read_byte(false);
  EXPECT_EQ(in_time & 0x80, 0x80);
}

TEST(Hd44780Model, AddressCounterRunsFromLineToLineAndDisplayShiftMovesTheWindow) {
  ModelBoard m;
  m.master.start_up();
  int changes = 0;
  m.lcd.on_change([&] { ++changes; });
  m.master.command(0x80 | 0x26);
  for (char c : std::string("abcd")) {
    m.master.write_byte(true, static_cast<uint8_t>(c));
    m.master.wait(us(45));
  }
  // 0x26, 0x27, then 0x40, 0x41.
  EXPECT_EQ(m.lcd.ddram(0x26), 'a');
  EXPECT_EQ(m.lcd.ddram(0x27), 'b');
  EXPECT_EQ(m.lcd.ddram(0x40), 'c');
  EXPECT_EQ(m.lcd.ddram(0x41), 'd');
  EXPECT_EQ(m.lcd.rows()[1], "cd" + std::string(14, ' '));
  EXPECT_EQ(changes, 2) << "a and b are off the glass";
  m.master.command(0x18);  // display shift left
  m.master.command(0x18);
  EXPECT_EQ(m.lcd.rows()[1], std::string(16, ' '));
  m.master.command(0x1C);  // and right again: ...one back
  m.master.command(0x1C);
  m.master.command(0x1C);  // the window starts at 39: b shows at column 0 of row 0
  EXPECT_EQ(m.lcd.rows()[0], "b" + std::string(15, ' '));
  EXPECT_EQ(m.lcd.rows()[1], " cd" + std::string(13, ' '));
  m.master.command(0x02, us(1600));  // home undoes the shift
  EXPECT_EQ(m.lcd.rows()[1], "cd" + std::string(14, ' '));
  m.master.command(0x08);  // display off: nothing visible, memory kept
  EXPECT_EQ(m.lcd.rows()[1], std::string(16, ' '));
  EXPECT_EQ(m.lcd.ddram(0x40), 'c');
  EXPECT_TRUE(m.board.diagnostics().empty()) << m.board.diagnostics().describe();
}

// A character written lands where the window shows its address, if it shows it at all: a
// person sees it in that cell and nowhere else, and only a cell that changes is a change.
TEST(Hd44780Model, CharactersShowWhereTheWindowShowsTheirAddress) {
  struct Case {
    const char* what;
    std::vector<uint8_t> set_up;  // commands before the write
    uint8_t address;
    int row, column;  // where 'x' shows; row -1: nowhere
  };
  const Case cases[] = {
      {"two lines, window moved 3 left", {0x18, 0x18, 0x18}, 0x05, 0, 2},
      {"two lines, window moved 3 left, left of it", {0x18, 0x18, 0x18}, 0x02, -1, 0},
      {"two lines, window moved 1 right", {0x1C}, 0x27, 0, 0},
      {"two lines, window moved 1 right, second line", {0x1C}, 0x67, 1, 0},
      {"two lines, window moved 2 left, second line", {0x18, 0x18}, 0x51, 1, 15},
      {"two lines, between the lines", {}, 0x30, -1, 0},
      {"two lines, past the window", {}, 0x10, -1, 0},
      {"one line", {0x20}, 0x0F, 0, 15},
      {"one line, window moved 1 right", {0x20, 0x1C}, 0x4F, 0, 0},
      {"one line, window moved 2 left, far along the line", {0x20, 0x18, 0x18}, 0x41, -1, 0},
      {"display off", {0x08}, 0x00, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModelBoard m;
    m.master.start_up();
    for (uint8_t command : c.set_up) m.master.command(command);
    int changes = 0;
    m.lcd.on_change([&] { ++changes; });
    m.master.command(0x80 | c.address);
    m.master.write_byte(true, 'x');
    m.master.wait(us(45));
    std::array<std::string, 2> expected{std::string(16, ' '), std::string(16, ' ')};
    if (c.row >= 0) expected[c.row][c.column] = 'x';
    EXPECT_EQ(m.lcd.rows(), expected);
    EXPECT_EQ(changes, c.row >= 0 ? 1 : 0);
    EXPECT_EQ(m.lcd.ddram(c.address), 'x');
    EXPECT_TRUE(m.board.diagnostics().empty()) << m.board.diagnostics().describe();
  }
}

TEST(Hd44780Model, CgramWritesDoNotTouchTheText) {
  ModelBoard m;
  m.master.start_up();
  m.master.command(0x40 | 8);
  m.master.write_byte(true, 0x1F);
  m.master.wait(us(45));
  EXPECT_EQ(m.lcd.cgram(8), 0x1F);
  EXPECT_TRUE(m.lcd.addressing_cgram());
  EXPECT_EQ(m.lcd.address_counter(), 9);
  EXPECT_EQ(m.lcd.rows()[0], std::string(16, ' '));
}

TEST(Hd44780Model, MissingDisplayReadsItsPullUps) {
  sim::Stm32f407 board;
  sim::Hd44780 lcd{board.gpio(sim::kLcdPort), sim::kLcdPins, board.clock(), board.diagnostics(),
                   sim::Hd44780::Attachment::kMissing};
  Master master{board};
  master.wait(sim::ms(20));
  EXPECT_EQ(master.read_byte(false), 0xFF);
  EXPECT_EQ(lcd.status_reads(), 0u);
}

}  // namespace
}  // namespace lcdtest
