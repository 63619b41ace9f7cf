// The driver on the HD44780 model: start-up, placement, numbers, the bus protocol per byte.
#include <climits>

#include "lcd_fixture.h"

namespace lcdtest {
namespace {

using Rows = std::array<std::string, 2>;
const std::string kBlankRow(16, ' ');

TEST(LcdInit, LeavesTheDisplayOnClearedFourBitTwoLines) {
  LcdBoard b;
  b.power_up_and_init();
  const sim::Hd44780& lcd = *b.lcd;
  EXPECT_TRUE(lcd.four_bit());
  EXPECT_TRUE(lcd.two_lines());
  EXPECT_FALSE(lcd.large_font());
  EXPECT_TRUE(lcd.display_on());
  EXPECT_FALSE(lcd.cursor_on());
  EXPECT_FALSE(lcd.blink_on());
  EXPECT_TRUE(lcd.increment());
  EXPECT_FALSE(lcd.shift_on_write());
  EXPECT_EQ(lcd.address_counter(), 0);
  EXPECT_EQ(lcd.display_shift(), 0);
  EXPECT_FALSE(lcd.busy()) << "every write ends with a ready controller";
  EXPECT_EQ(lcd.rows(), (Rows{kBlankRow, kBlankRow}));
  // The three 8-bit function sets and the switch to 4 bits, then the five commands.
  EXPECT_EQ(b.written(Kind::kInstruction), (std::vector<uint8_t>{0x30, 0x30, 0x30, 0x20, 0x28, 0x08, 0x01, 0x06, 0x0C}));
  EXPECT_TRUE(b.board.diagnostics().empty()) << b.board.diagnostics().describe();
}

TEST(LcdInit, ResynchronisesADisplayLeftHalfwayThroughAByte) {
  // The MCU resets while the display keeps its power: it is in 4-bit mode, one nibble in.
  LcdBoard b;
  b.power_up_and_init();
  lcd_strxy(text("old"), 0, 0);
  GPIO_WriteBit(GPIOD, GPIO_Pin_0 | GPIO_Pin_2, Bit_RESET);
  lcd_writenibble(0x8);
  b.board.clock().advance_to(b.board.clock().now() + sim::ms(1));
  b.init();
  lcd_strxy(text("new"), 0, 1);
  EXPECT_EQ(b.lcd->rows(), (Rows{kBlankRow, "new" + std::string(13, ' ')}));
  EXPECT_TRUE(b.lcd->two_lines() && b.lcd->four_bit());
  EXPECT_TRUE(b.board.diagnostics().empty()) << b.board.diagnostics().describe();
}

TEST(LcdText, LandsAtColumnAndRowWithEightBitAddressArithmetic) {
  struct Case {
    const char* text;
    unsigned char x, y;
    uint8_t command;
    Rows shown;
  };
  const Case cases[] = {
      {"System OFF Press", 0, 0, 0x80, {"System OFF Press", kBlankRow}},
      {"C+Z 2s to Start", 0, 1, 0xC0, {kBlankRow, "C+Z 2s to Start "}},
      {"Z", 15, 1, 0xCF, {kBlankRow, std::string(15, ' ') + "Z"}},
      {"ab", 2, 2, 0x82, {"  ab            ", kBlankRow}},    // row 2 is row 0
      {"cd", 3, 3, 0xC3, {kBlankRow, "   cd           "}},    // row 3 is row 1
      {"WXYZ", 14, 0, 0x8E, {std::string(14, ' ') + "WX", kBlankRow}},  // YZ past the glass
      {"q", 0, 4, 0x80, {"q" + std::string(15, ' '), kBlankRow}},  // 4 * 64 wraps to 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " at (" + std::to_string(c.x) + ", " + std::to_string(c.y) + ")");
    LcdBoard b(Attachment::kConnected);
    b.power_up_and_init();
    b.lcd->clear_transfers();
    lcd_strxy(text(c.text), c.x, c.y);
    const auto commands = b.written(Kind::kInstruction);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], c.command);
    EXPECT_EQ(b.lcd->rows(), c.shown);
    EXPECT_TRUE(b.board.diagnostics().empty()) << b.board.diagnostics().describe();
  }
}

TEST(LcdText, ColumnsPastTheGlassStayInDisplayMemory) {
  LcdBoard b;
  b.power_up_and_init();
  lcd_strxy(text("WXYZ"), 14, 0);
  EXPECT_EQ(b.lcd->ddram(0x10), 'Y');
  EXPECT_EQ(b.lcd->ddram(0x11), 'Z');
}

TEST(LcdText, EmptyTextsSendOnlyTheCursorCommand) {
  LcdBoard b;
  b.power_up_and_init();
  b.lcd->clear_transfers();
  lcd_str(text(""));
  EXPECT_TRUE(b.lcd->transfers().empty());
  lcd_strxy(text(""), 5, 1);
  EXPECT_EQ(b.written(Kind::kInstruction), (std::vector<uint8_t>{0xC5}));
  EXPECT_TRUE(b.written(Kind::kData).empty());
}

TEST(LcdText, ClearBlanksBothRowsAndHomesTheCursor) {
  LcdBoard b;
  b.power_up_and_init();
  lcd_strxy(text("Initializing "), 0, 0);
  lcd_strxy(text("System..."), 0, 1);
  EXPECT_EQ(b.lcd->rows(), (Rows{"Initializing    ", "System...       "}));
  lcd_cls();
  EXPECT_EQ(b.lcd->rows(), (Rows{kBlankRow, kBlankRow}));
  lcd_str(text("X:"));
  EXPECT_EQ(b.lcd->rows()[0], "X:" + std::string(14, ' '));
  EXPECT_TRUE(b.board.diagnostics().empty()) << b.board.diagnostics().describe();
}

TEST(LcdInt, WritesDecimalCutAfterNineCharacters) {
  struct Case {
    int value;
    const char* shown;
  };
  const Case cases[] = {
      {0, "0"},
      {-123, "-123"},
      {7, "7"},
      {1234567890, "123456789"},
      {INT_MAX, "214748364"},
      {INT_MIN, "-21474836"},
      {-99999999, "-99999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    LcdBoard b;
    b.power_up_and_init();
    b.lcd->clear_transfers();
    lcd_intxy(c.value, 1, 1);
    const auto data = b.written(Kind::kData);
    EXPECT_EQ(std::string(data.begin(), data.end()), c.shown);
    EXPECT_EQ(b.lcd->rows()[1], (" " + std::string(c.shown) + std::string(15, ' ')).substr(0, 16));
    EXPECT_TRUE(b.board.diagnostics().empty()) << b.board.diagnostics().describe();
  }
}

// The status screen as the controller writes it, with the widest readings.
void write_status_screen() {
  lcd_cls();
  lcd_strxy(text("X:"), 0, 0);
  lcd_strxy(text("Y:"), 7, 0);
  lcd_strxy(text("C"), 14, 0);
  lcd_strxy(text("R:"), 0, 1);
  lcd_strxy(text("P:"), 7, 1);
  lcd_strxy(text("Z"), 14, 1);
  const int values[] = {-123, 123, -65, 65};
  const unsigned char places[][2] = {{2, 0}, {9, 0}, {2, 1}, {9, 1}};
  for (int i = 0; i < 4; ++i) {
    lcd_strxy(text("    "), places[i][0], places[i][1]);
    lcd_intxy(values[i], places[i][0], places[i][1]);
  }
  lcd_intxy(1, 15, 0);
  lcd_intxy(0, 15, 1);
}

TEST(LcdBus, EveryByteIsFollowedByAStatusRead) {
  LcdBoard b;
  b.power_up_and_init();
  write_status_screen();
  EXPECT_EQ(b.lcd->rows(), (Rows{"X:-123 Y:123  C1", "R:-65  P:65   Z0"}));
  const auto log = b.transfers();
  size_t bytes = 0;
  // The first four transfers are the bare start-up nibbles, before the busy flag can be read.
  for (size_t i = 4; i < log.size(); ++i) {
    if (log[i].kind == Kind::kStatusRead) continue;
    ++bytes;
    ASSERT_LT(i + 1, log.size());
    EXPECT_EQ(log[i + 1].kind, Kind::kStatusRead) << "transfer " << i << " value " << int(log[i].value);
    EXPECT_TRUE(log[i].accepted);
  }
  EXPECT_EQ(bytes, b.lcd->bytes_written() - 4);
  EXPECT_GE(b.lcd->status_reads(), bytes);
  // The last status read of each byte found the controller ready.
  for (size_t i = 4; i + 1 < log.size(); ++i) {
    if (log[i].kind == Kind::kStatusRead && log[i + 1].kind != Kind::kStatusRead) {
      EXPECT_EQ(log[i].value & 0x80, 0) << "transfer " << i;
    }
  }
  EXPECT_TRUE(b.board.diagnostics().empty()) << b.board.diagnostics().describe();
}

TEST(LcdBus, AWholeScreenAt168MHzMeetsTheControllerTiming) {
  LcdBoard b;
  ASSERT_EQ(b.board.clock().core_hz(), 168'000'000u);
  b.power_up_and_init();
  for (int row = 0; row < 2; ++row) lcd_strxy(text(row == 0 ? "0123456789ABCDEF" : "ghijklmnopqrstuv"), 0, row);
  write_status_screen();
  EXPECT_EQ(b.lcd->rows(), (Rows{"X:-123 Y:123  C1", "R:-65  P:65   Z0"}));
  EXPECT_TRUE(b.board.diagnostics().empty()) << b.board.diagnostics().describe();
}

TEST(LcdBus, BetweenOperationsELowDataOutRsLowRwHigh) {
  LcdBoard b;
  b.power_up_and_init();
  lcd_strxy(text("hi"), 0, 0);
  const sim::Gpio& d = b.board.gpio(sim::kLcdPort);
  EXPECT_FALSE(d.level(4));
  EXPECT_FALSE(d.level(0));
  EXPECT_TRUE(d.level(2));
  for (int pin : {0, 1, 2, 3, 4, 5, 7}) {
    EXPECT_EQ(d.mode(pin), 1u) << "PD" << pin;
    EXPECT_FALSE(d.open_drain(pin));
    EXPECT_EQ(d.pull(pin), 0u);
    EXPECT_EQ(d.speed(pin), 2u);
  }
  EXPECT_EQ(d.mode(6), 0u) << "PD6 is not the display's";
}

}  // namespace
}  // namespace lcdtest
