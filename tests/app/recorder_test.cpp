// The recorder writes what a person did as scenario text; the scenario parser must read back
// exactly the actions and the picosecond-exact times that took effect.
#include <gtest/gtest.h>

#include "recorder.h"
#include "scenario/scenario.h"
#include "views.h"

namespace sim::app {
namespace {

using namespace sim::scenario;

TEST(FormatDuration, WritesTimesTheParserReadsBackExactly) {
  struct Case {
    Picos t;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {1, "0.000000001ms"},                    // one picosecond
      {ms(250), "250ms"},
      {ms(1234) + 567'891'000, "1234.567891ms"},
      {ms(1) - 1, "0.999999999ms"},
      {us(20), "0.02ms"},
      {86'400 * kPicosPerSecond, "86400000ms"},  // the longest a scenario takes
      {1'530'000'925'594ull, "1530.000925594ms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_duration(c.t), c.text);
    EXPECT_EQ(parse_duration(c.text), std::optional<Picos>(c.t)) << c.text;
  }
}

TEST(Recorder, EveryActionReadsBackAtItsTimeWithTheBoardFirst) {
  Recorder recorder({"lcd-osc=190kHz", "hse-startup=10ms"});
  const std::vector<std::pair<Picos, Action>> done = {
      {0, Stick{128, 128}},
      {0, Accel{510, 510, 710}},
      {ms(1530) + 925'594, Buttons{true, true}},
      {ms(4000) + 1, Buttons{false, true}},
      {ms(4100), Buttons{false, false}},
      {ms(5000) + 3, Stick{255, 0}},
      {ms(6000), Report{{0x7F, 0x80, 0x80, 0x80, 0x80, 0x03}}},
      {ms(6100), Unplug{}},
      {ms(6200), Plug{}},
      {ms(7000) + 7, Reset{}},
      {ms(7100), Snapshot{"after-reset"}},
  };
  for (const auto& [t, action] : done) recorder.record(t, action);
  recorder.record(ms(9), BoardSetting{"hse=absent"});  // applies before the run: not a step
  EXPECT_FALSE(recorder.ended());

  const Scenario back = parse_scenario(recorder.text_ending_at(ms(8000) + 5), "recording.scn");
  ASSERT_EQ(back.steps.size(), 2 + done.size() + 1);
  EXPECT_EQ(describe(back.steps[0].action), "board lcd-osc=190kHz");
  EXPECT_EQ(describe(back.steps[1].action), "board hse-startup=10ms");
  for (size_t i = 0; i < done.size(); ++i) {
    const Step& step = back.steps[2 + i];
    ASSERT_TRUE(std::holds_alternative<AtTime>(step.when));
    EXPECT_EQ(std::get<AtTime>(step.when).t, done[i].first) << "line " << step.line;
    EXPECT_EQ(describe(step.action), describe(done[i].second)) << "line " << step.line;
  }
  EXPECT_TRUE(std::holds_alternative<End>(back.steps.back().action));
  EXPECT_EQ(std::get<AtTime>(back.steps.back().when).t, ms(8000) + 5);
}

TEST(Recorder, NothingAfterTheEnd) {
  Recorder recorder({});
  recorder.record(ms(10), Stick{1, 2});
  recorder.record(ms(20), End{});
  recorder.record(ms(30), Stick{3, 4});
  EXPECT_TRUE(recorder.ended());
  EXPECT_EQ(recorder.text_ending_at(ms(40)), recorder.text());
  const Scenario back = parse_scenario(recorder.text(), "r.scn");
  ASSERT_EQ(back.steps.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<End>(back.steps[1].action));
}

}  // namespace
}  // namespace sim::app
