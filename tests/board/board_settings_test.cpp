// Board corners as people write them: each key, its units and its limits, and what the board
// does with them.
#include <gtest/gtest.h>

#include "board/arm_board.h"
#include "board/board_settings.h"

namespace sim {
namespace {

TEST(BoardSettings, ReadsEveryKeyInItsUnits) {
  struct Case {
    const char* text;
    BoardSettings expected;
  };
  auto with = [](auto change) {
    BoardSettings s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"hse-startup=10ms", with([](BoardSettings& s) { s.hse_startup = ms(10); })},
      {"hse-startup=500us", with([](BoardSettings& s) { s.hse_startup = us(500); })},
      {"hse-startup=0.5ms", with([](BoardSettings& s) { s.hse_startup = us(500); })},
      {"hse=absent", with([](BoardSettings& s) { s.hse_present = false; })},
      {"hse=present", BoardSettings{}},
      {"pll-lock=200us", with([](BoardSettings& s) { s.pll_lock = us(200); })},
      {"lcd-osc=190kHz", with([](BoardSettings& s) { s.lcd_osc_hz = 190e3; })},
      {"lcd-osc=0.35MHz", with([](BoardSettings& s) { s.lcd_osc_hz = 350e3; })},
      {"lcd-osc=250000Hz", with([](BoardSettings& s) { s.lcd_osc_hz = 250e3; })},
      {"i2c-pullup=4.7k", with([](BoardSettings& s) { s.i2c_pullup_ohms = 4700; })},
      {"i2c-pullup=2200", with([](BoardSettings& s) { s.i2c_pullup_ohms = 2200; })},
      {"i2c-pullup=10kohm", with([](BoardSettings& s) { s.i2c_pullup_ohms = 10000; })},
      {"i2c-pullup=internal", BoardSettings{}},
      {"i2c-capacitance=100pF", with([](BoardSettings& s) { s.i2c_capacitance_pf = 100; })},
      {"i2c-capacitance=400", with([](BoardSettings& s) { s.i2c_capacitance_pf = 400; })},
      {"nunchuk-timing=strict", with([](BoardSettings& s) { s.nunchuk_strict_timing = true; })},
      {"nunchuk-timing=typical", BoardSettings{}},
  };
  for (const auto& c : cases) {
    BoardSettings s;
    EXPECT_EQ(s.apply(c.text), std::nullopt) << c.text;
    EXPECT_EQ(s, c.expected) << c.text;
  }
}

TEST(BoardSettings, RefusesWhatIsNotASettingAndKeepsTheOldValue) {
  const char* bad[] = {
      "hse-startup",          "=2ms",          "hse-startup=2",      "hse-startup=2s",   "hse-startup=-1ms",
      "hse=dead", "nunchuk-timing=lenient",             "lcd-osc=270",   "lcd-osc=20kHz",      "lcd-osc=2MHz",     "lcd-osc=fastkHz",
      "i2c-pullup=external",  "i2c-pullup=10", "i2c-pullup=-4.7k",   "i2c-pullup=4.7kk", "i2c-capacitance=0pF",
      "i2c-capacitance=1uF",  "crystal=8MHz",  "i2c-capacitance=",
  };
  for (const char* text : bad) {
    BoardSettings s;
    const auto problem = s.apply(text);
    EXPECT_TRUE(problem.has_value()) << text;
    EXPECT_EQ(s, BoardSettings{}) << text;
  }
}

// What a person who mistyped a corner reads: the key, the value as typed, and what it takes.
TEST(BoardSettings, ARefusalSaysWhatTheKeyTakes) {
  struct Case {
    const char* text;
    const char* problem;
  };
  const Case cases[] = {
      {"hse=dead", "board setting hse: 'dead' is neither 'absent' nor 'present'"},
      {"nunchuk-timing=lenient", "board setting nunchuk-timing: 'lenient' is neither 'typical' nor 'strict'"},
      {"hse-startup=2s", "board setting hse-startup: '2s' is not a time up to 1s (write 2ms, 500us)"},
      {"i2c-capacitance=1uF", "board setting i2c-capacitance: '1uF' is not a capacitance from 1 to 4000 pF (write 100pF)"},
  };
  for (const Case& c : cases) {
    BoardSettings s;
    EXPECT_EQ(s.apply(c.text), std::optional<std::string>(c.problem)) << c.text;
  }
}

TEST(BoardSettings, DescribesItselfInTextItReadsBack) {
  BoardSettings s;
  for (const char* text : {"hse-startup=500us", "hse=absent", "lcd-osc=190kHz", "i2c-pullup=4.7k", "i2c-capacitance=100pF"})
    ASSERT_EQ(s.apply(text), std::nullopt);
  BoardSettings again;
  for (const auto& text : s.describe()) EXPECT_EQ(again.apply(text), std::nullopt) << text;
  EXPECT_EQ(again, s);
  EXPECT_EQ(BoardSettings{}.describe(),
            (std::vector<std::string>{"hse-startup=2ms", "hse=present", "pll-lock=300us", "lcd-osc=270kHz",
                                      "i2c-pullup=internal", "i2c-capacitance=50pF", "nunchuk-timing=typical"}));
}

}  // namespace
}  // namespace sim
