// The demo that `make run` shows a newcomer: it must do what its comments promise, on the image.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "board/arm_board.h"
#include "cpu/emulator.h"
#include "scenario/runner.h"
#include "periph/i2c_bus.h"

namespace sim::scenario {
namespace {

TEST(Demo, SwitchesOnAndMovesEachJointInTurn) {
  ArmBoard board;
  Emulator emulator(board.chip(), QUILMOR_IMAGE);
  ScenarioRunner runner(board, emulator);
  const auto trace = runner.run(load_scenario(QUILMOR_SOURCE_DIR "/sim/app/demo.scn"));
  ASSERT_EQ(trace.fault(), nullptr);
  EXPECT_TRUE(trace.all<ErrorEvent>().empty());
  // Only the wiring's finding (the pins' own pull-ups rise too slowly) may be there.
  for (const auto& d : trace.all<DiagnosticEvent>()) {
    EXPECT_TRUE(d.message.rfind(sim::I2cBus::kWiringPrefix, 0) == 0) << d.source << ": " << d.message;
  }

  std::map<std::string, SnapshotEvent> snapshots;
  for (const auto& s : trace.all<SnapshotEvent>()) snapshots.emplace(s.label, s);
  ASSERT_EQ(snapshots.size(), 3u);
  EXPECT_EQ(snapshots.at("off-prompt").lcd, (LcdRows{"System OFF Press", "C+Z 2s to Start "}));
  const auto& on = snapshots.at("switched-on");
  EXPECT_EQ(on.lcd[0].substr(0, 2), "X:");
  EXPECT_EQ(on.lcd[1].substr(0, 2), "R:");
  for (const auto& p : on.pulses_us) EXPECT_GT(p.us, 0.0) << p.pin;

  // The blinking shows between the gesture and the status screen.
  int blinks = 0;
  for (const auto& e : trace.all<LcdEvent>())
    if (e.rows == LcdRows{"Initializing    ", "System...       "}) ++blinks;
  EXPECT_EQ(blinks, 3);

  // Each section of the demo moves its own joint and no other (the pulse settles within a
  // pass and a 20 ms frame of a section's end).
  struct Section {
    double from_s, to_s;
    const char* pin;
  };
  const Section sections[] = {
      {10, 13.5, "PA0"}, {14, 17.5, "PD12"}, {18, 21.5, "PD13"}, {22, 26, "PC6"}, {26.5, 30, "PA1"}, {30.5, 34.5, "PC7"},
  };
  for (const auto& section : sections) {
    std::set<std::string> moved;
    double low = 1e9, high = 0;
    for (const auto& p : trace.all<PulseEvent>()) {
      const double t = to_ms(p.t) / 1000.0;
      if (t <= section.from_s || t > section.to_s + 0.1) continue;
      moved.insert(p.pin);
      low = std::min(low, p.deg);
      high = std::max(high, p.deg);
    }
    EXPECT_EQ(moved, std::set<std::string>{section.pin}) << section.from_s << " s";
    EXPECT_GE(high - low, 30.0) << section.pin << ": a move a person can see";
  }
  EXPECT_EQ(trace.end()->t, ms(36'000));
}

}  // namespace
}  // namespace sim::scenario
