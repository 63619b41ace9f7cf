// The scenario text format: times, actions and the FILE:LINE messages for lines that do not parse.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "scenario/scenario.h"

namespace sim::scenario {
namespace {

TEST(ScenarioDuration, ParsesExactlyToThePicosecond) {
  struct Case {
    const char* text;
    std::optional<Picos> expected;
  };
  const Case cases[] = {
      {"0", 0},
      {"0.0", 0},
      {"250ms", ms(250)},
      {"1.5s", ms(1500)},
      {"2s", ms(2000)},
      {"0.001s", ms(1)},
      {"20us", us(20)},
      {"1.234567ms", ns(1'234'567)},
      {"0.1s", ms(100)},  // no binary rounding: exactly 100 ms
      {"250", std::nullopt},  // a number other than zero needs its unit
      {"s", std::nullopt},
      {"1.s", std::nullopt},
      {".5s", std::nullopt},
      {"1.2.3s", std::nullopt},
      {"-1s", std::nullopt},
      {"1 s", std::nullopt},
      {"10min", std::nullopt},
      {"1.0000000000001s", std::nullopt},  // finer than a picosecond
      {"100000s", std::nullopt},           // more than a day
  };
  for (const auto& c : cases) EXPECT_EQ(parse_duration(c.text), c.expected) << c.text;
}

TEST(ScenarioParse, ReadsEveryFormOfTimeAndEveryAction) {
  const auto scenario = parse_scenario(
      "# the whole format\n"
      "0 report 7F 80 0x80 80 ff 03\n"
      "\n"
      "250ms   stick 255 0x10   # trailing comment\n"
      "+1.5s accel 0 512 1023\n"
      "read 4 buttons c z\n"
      "  read 4 buttons c\n"
      "+0 buttons z\n"
      "3s buttons none\n"
      "3s buttons z c\n"
      "4s unplug\r\n"
      "5s plug\n"
      "6s snapshot after-gesture\n"
      "7s end\n"
      "0 board hse-startup=10ms\n"
      "read 9 reset",
      "demo.scn");
  EXPECT_EQ(scenario.source, "demo.scn");
  ASSERT_EQ(scenario.steps.size(), 14u);
  const auto& s = scenario.steps;

  EXPECT_EQ(std::get<AtTime>(s[0].when).t, 0u);
  EXPECT_EQ(std::get<Report>(s[0].action).bytes, (std::array<uint8_t, 6>{0x7F, 0x80, 0x80, 0x80, 0xFF, 0x03}));
  EXPECT_EQ(s[0].line, 2);

  EXPECT_EQ(std::get<AtTime>(s[1].when).t, ms(250));
  EXPECT_EQ(std::get<Stick>(s[1].action).x, 255);
  EXPECT_EQ(std::get<Stick>(s[1].action).y, 0x10);
  EXPECT_EQ(s[1].line, 4);

  EXPECT_EQ(std::get<AfterPrevious>(s[2].when).delay, ms(1500));
  const auto accel = std::get<Accel>(s[2].action);
  EXPECT_EQ(accel.x, 0);
  EXPECT_EQ(accel.y, 512);
  EXPECT_EQ(accel.z, 1023);

  EXPECT_EQ(std::get<AfterRead>(s[3].when).n, 4u);
  EXPECT_TRUE(std::get<Buttons>(s[3].action).c);
  EXPECT_TRUE(std::get<Buttons>(s[3].action).z);
  EXPECT_TRUE(std::get<Buttons>(s[4].action).c);
  EXPECT_FALSE(std::get<Buttons>(s[4].action).z);
  EXPECT_EQ(std::get<AfterPrevious>(s[5].when).delay, 0u);
  EXPECT_FALSE(std::get<Buttons>(s[5].action).c);
  EXPECT_TRUE(std::get<Buttons>(s[5].action).z);
  EXPECT_FALSE(std::get<Buttons>(s[6].action).c);
  EXPECT_FALSE(std::get<Buttons>(s[6].action).z);
  EXPECT_TRUE(std::get<Buttons>(s[7].action).c);
  EXPECT_TRUE(std::get<Buttons>(s[7].action).z);

  EXPECT_TRUE(std::holds_alternative<Unplug>(s[8].action));
  EXPECT_TRUE(std::holds_alternative<Plug>(s[9].action));
  EXPECT_EQ(std::get<Snapshot>(s[10].action).label, "after-gesture");
  EXPECT_TRUE(std::holds_alternative<End>(s[11].action));
  EXPECT_EQ(s[11].line, 14);
  EXPECT_EQ(std::get<BoardSetting>(s[12].action).key_value, "hse-startup=10ms");
  EXPECT_TRUE(std::holds_alternative<Reset>(s[13].action));
  EXPECT_EQ(std::get<AfterRead>(s[13].when).n, 9u);
}

TEST(ScenarioParse, EachStepKeepsItsCommentAsANote) {
  const auto scenario = parse_scenario(
      "# Quilmor demo\n"
      "\n"
      "# Hold C and Z:\n"
      "#   the power-on gesture\n"
      "2s buttons c z\n"
      "+100ms buttons none   # let go\n"
      "3s stick 0 128\n"
      "# a comment block that a blank line ends\n"
      "\n"
      "4s end\n",
      "n.scn");
  ASSERT_EQ(scenario.steps.size(), 4u);
  EXPECT_EQ(scenario.steps[0].note, "Hold C and Z: the power-on gesture");
  EXPECT_EQ(scenario.steps[1].note, "let go");
  EXPECT_EQ(scenario.steps[2].note, "");
  EXPECT_EQ(scenario.steps[3].note, "");
}

TEST(ScenarioParse, AnEmptyOrCommentOnlyFileHasNoSteps) {
  EXPECT_TRUE(parse_scenario("", "a.scn").steps.empty());
  EXPECT_TRUE(parse_scenario("# nothing\n   \n\t# still nothing\n", "a.scn").steps.empty());
}

TEST(ScenarioParse, ABadLineNamesItsFileLineAndFault) {
  struct Case {
    const char* line;
    const char* message;  // after "bad.scn:3: "
  };
  const Case cases[] = {
      {"250 stick 1 2", "bad time '250' (write 0, 250ms, 1.5s, +100ms or read N)"},
      {"+x stick 1 2", "bad relative time '+x' (write +100ms, +1.5s)"},
      {"read stick", "'read' needs a report read counted from 1, not 'stick'"},
      {"read 0 end", "'read' needs a report read counted from 1, not '0'"},
      {"read", "'read' needs the number of a report read, as in 'read 3'"},
      {"1s", "a step needs an action after its time"},
      {"1s jump", "unknown action 'jump' (report, stick, accel, buttons, unplug, plug, snapshot, end, reset, board)"},
      {"1s report 1 2 3", "expected 'report B0 B1 B2 B3 B4 B5 (six hex bytes)'"},
      {"1s report 1 2 3 4 5 100", "report byte '100' is not a number from 0 to 255"},
      {"1s report 1 2 3 4 5 zz", "report byte 'zz' is not a number from 0 to 255"},
      {"1s stick 256 0", "stick X '256' is not a number from 0 to 255"},
      {"1s stick 10", "expected 'stick X Y (bytes, 128 is the centre)'"},
      {"1s stick 10 -1", "stick Y '-1' is not a number from 0 to 255"},
      {"1s accel 1 2 1024", "accel Z '1024' is not a number from 0 to 1023"},
      {"1s accel 1 2", "expected 'accel X Y Z (10-bit counts, 512 is zero g)'"},
      {"1s buttons", "expected 'buttons c z', 'buttons c', 'buttons z' or 'buttons none'"},
      {"1s buttons x", "unknown button 'x' (c, z or none)"},
      {"1s buttons c c", "button 'c' named twice"},
      {"1s buttons none z", "unknown button 'none' (c, z or none)"},
      {"1s unplug now", "expected 'unplug'"},
      {"1s plug 1", "expected 'plug'"},
      {"1s snapshot", "expected 'snapshot LABEL' (one word)"},
      {"1s snapshot two words", "expected 'snapshot LABEL' (one word)"},
      {"1s end 5", "expected 'end'"},
      {"1s reset now", "expected 'reset'"},
      {"1s board hse=absent", "a board setting applies before the firmware runs: write it at time 0"},
      {"read 2 board hse=absent", "a board setting applies before the firmware runs: write it at time 0"},
      {"0 board", "expected 'board KEY=VALUE' (one setting a line)"},
      {"0 board crystal=fast",
       "unknown board setting 'crystal' (keys: hse-startup, hse, pll-lock, lcd-osc, i2c-pullup, i2c-capacitance, "
       "nunchuk-timing)"},
      {"0 board lcd-osc=270", "board setting lcd-osc: '270' is not a frequency from 50kHz to 1MHz (write 190kHz, 270kHz)"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("0 stick 128 128\n# fine so far\n") + c.line + "\n1s end\n";
    try {
      parse_scenario(text, "bad.scn");
      ADD_FAILURE() << "accepted: " << c.line;
    } catch (const ScenarioError& error) {
      EXPECT_EQ(std::string(error.what()), std::string("bad.scn:3: ") + c.message) << c.line;
    }
  }
}

TEST(ScenarioLoad, ReadsAFileAndNamesAMissingOne) {
  // In this checkout's build tree: other checkouts may run the same test at the same time.
  const std::string dir = std::string(QUILMOR_SOURCE_DIR) + "/build/tmp";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/ScenarioLoad_load_test.scn";
  {
    std::ofstream out(path);
    out << "0 buttons c z\n2s bogus\n";
  }
  try {
    load_scenario(path);
    ADD_FAILURE() << "accepted a bad line";
  } catch (const ScenarioError& error) {
    EXPECT_EQ(std::string(error.what()), path + ":2: unknown action 'bogus' (report, stick, accel, buttons, unplug, plug, snapshot, end, reset, board)");
  }
  std::remove(path.c_str());
  try {
    load_scenario(path);
    ADD_FAILURE() << "opened a missing file";
  } catch (const ScenarioError& error) {
    EXPECT_EQ(std::string(error.what()), path + ": cannot open the scenario file (No such file or directory)");
  }
}

}  // namespace
}  // namespace sim::scenario
