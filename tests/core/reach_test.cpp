// The models' declarations of what their events reach (core/peripheral.h, clause 4), held to
// what the events do on the image: at every event declared narrow, every register outside its
// reach reads the same just after it as just before, nothing becomes pending, and nothing it
// leads to comes sooner than its lead allowed; and the trace is the same whether the loops are
// jumped on the strength of the declarations or not.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board/arm_board.h"
#include "cpu/emulator.h"
#include "scenario/emulator_executor.h"
#include "scenario/runner.h"
#include "scenario/scenario.h"
#include "tests/support/reach_watch.h"

namespace sim {
namespace {

using namespace scenario;

// Boot, the power-on gesture, then the stick swept to and fro: the Nunchuk read all along, the
// display rewritten, the servos pulsing and moving.
constexpr const char* kSteered =
    "0 stick 128 128\n0 accel 510 510 710\n0 buttons c z\n2500ms buttons none\n"
    "9s stick 0 128\n+700ms stick 255 128\n+700ms stick 128 255\n+700ms stick 128 0\n"
    "+700ms buttons c\n+700ms buttons none\n+700ms stick 40 200\n+700ms stick 128 128\n";

struct Checked {
  uint64_t i2c_lines = 0, lcd_data = 0, timer_events = 0, wrong = 0;
};

Checked check_declarations(const std::vector<std::string>& board_settings) {
  ArmBoard board;
  Emulator emulator(board.chip(), QUILMOR_IMAGE);
  EmulatorExecutor executor(emulator);
  ScenarioRunner runner(board, executor);
  Stm32f407& chip = board.chip();
  Checked c;
  {
    test_support::ReachWatch watch(chip);
    RunOptions options;
    options.board = board_settings;
    options.until = ms(12'000);
    runner.run(parse_scenario(kSteered, "steered.scn"), options);
    c.i2c_lines = watch.narrow_reaching(chip.gpio(1).reach());  // SCL and SDA on PB6/PB7
    c.lcd_data = watch.narrow_reaching(chip.gpio(3).reach());   // the display's data lines on port D
    c.timer_events = watch.narrow_touching(chip.tim(4).reach());
    c.wrong = watch.wrong();
  }
  EXPECT_EQ(chip.clock().broken_promises(), 0u) << "an event came sooner than the lead of the one that led to it";
  return c;
}

// The typical board, slow lines (the capacitance corner) and fast ones (external pull-ups, whose
// rises end long before the next step).
TEST(Reach, NarrowEventsChangeNothingOutsideTheirReach) {
  for (const std::vector<std::string>& settings : std::vector<std::vector<std::string>>{
           {}, {"i2c-capacitance=100pF"}, {"i2c-pullup=2200"}}) {
    const std::string corner = settings.empty() ? "typical" : settings[0];
    const Checked c = check_declarations(settings);
    EXPECT_EQ(c.wrong, 0u) << corner;
    // Each kind of narrow event was met, many times.
    EXPECT_GT(c.i2c_lines, 10000u) << corner;
    EXPECT_GT(c.lcd_data, 1000u) << corner;
    EXPECT_GT(c.timer_events, 100u) << corner;
  }
}

std::string steered_trace(bool fast_forward, bool narrowing) {
  ArmBoard board;
  Emulator emulator(board.chip(), QUILMOR_IMAGE);
  emulator.set_fast_forward(fast_forward);
  board.clock().set_narrowing(narrowing);
  EmulatorExecutor executor(emulator);
  ScenarioRunner runner(board, executor);
  RunOptions options;
  options.bus_events = true;
  options.until = ms(12'000);
  const Trace trace = runner.run(parse_scenario(kSteered, "steered.scn"), options);
  return trace.json_lines(false);
}

// The loops jumped across narrow events give what executing every instruction gives, and what
// jumping them only up to the next event gives: the same LCD texts, pulses and bus bytes at the
// same times.
TEST(Reach, JumpingAcrossNarrowEventsLeavesTheTraceAsItIs) {
  const std::string narrowed = steered_trace(true, true);
  EXPECT_NE(narrowed.find("\"event\":\"i2c\""), std::string::npos);
  EXPECT_NE(narrowed.find("\"event\":\"pulse\""), std::string::npos);
  EXPECT_EQ(narrowed, steered_trace(true, false)) << "against every event reaching everything";
  EXPECT_EQ(narrowed, steered_trace(false, true)) << "against every instruction executed";
}

}  // namespace
}  // namespace sim
