// Scenarios on the firmware image: what the runner records when the real firmware runs on the
// arm's board, and that it records the same thing every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "board/arm_board.h"
#include "cpu/emulator.h"
#include "scenario/emulator_executor.h"
#include "scenario/runner.h"
#include "periph/i2c_bus.h"
#include "tests/support/findings.h"

namespace sim::scenario {
namespace {

const LcdRows kOffPrompt{"System OFF Press", "C+Z 2s to Start "};

struct ImageRun {
  ArmBoard board;
  Emulator emulator{board.chip(), QUILMOR_IMAGE};
  ScenarioRunner runner{board, emulator};

  Trace run(const char* text, RunOptions options = {}) { return runner.run(parse_scenario(text, "image.scn"), options); }
};

// A Nunchuk at rest, held level, then the gesture, a few moves and snapshots.
constexpr const char* kBusyScenario =
    "0 stick 124 132\n"
    "0 accel 510 578 670\n"
    "0 buttons none\n"
    "1s snapshot off\n"
    "1.2s buttons c z\n"
    "read 30 buttons none\n"
    "9s stick 0 200\n"
    "+300ms accel 600 700 600\n"
    "+300ms buttons c\n"
    "+300ms snapshot moved\n"
    "+200ms end\n";

TEST(ImageRun, BootShowsTheOffPromptAndCommandsNoServo) {
  ImageRun run;
  const auto trace = run.run("0 stick 124 132\n0 accel 510 578 670\n0 buttons none\n1.5s snapshot booted\n+0 end\n");
  ASSERT_EQ(trace.fault(), nullptr) << to_json(*trace.fault());
  const auto lcd = trace.all<LcdEvent>();
  ASSERT_FALSE(lcd.empty());
  EXPECT_EQ(lcd.back().rows, kOffPrompt);
  EXPECT_TRUE(trace.all<PulseEvent>().empty());
  const auto snapshot = trace.all<SnapshotEvent>().at(0);
  EXPECT_EQ(snapshot.lcd, kOffPrompt);
  for (const auto& pulse : snapshot.pulses_us) EXPECT_EQ(pulse.us, 0.0) << pulse.pin;
  EXPECT_EQ(trace.end()->t, ms(1500));
  // Only the wiring's finding (the pins' own pull-ups rise too slowly) may be there.
  EXPECT_TRUE(test_support::clean_apart_from_wiring(run.board.chip().diagnostics()))
      << run.board.chip().diagnostics().describe();
  // About 20 passes a second once the loop runs.
  EXPECT_GE(run.board.nunchuk().report_reads(), 20u);
  EXPECT_LE(run.board.nunchuk().report_reads(), 30u);
}

TEST(ImageRun, TheSameScenarioGivesTheSameTraceEveryTime) {
  RunOptions options;
  options.bus_events = true;
  ImageRun first;
  const std::string a = first.run(kBusyScenario, options).json_lines(false);
  ImageRun second;
  const std::string b = second.run(kBusyScenario, options).json_lines(false);
  // Pausing the run more often (as a live view does) changes nothing either.
  ImageRun third;
  options.slice = ms(7);
  const std::string c = third.run(kBusyScenario, options).json_lines(false);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  // The run did what a person would see: the arm switched on and moved.
  EXPECT_NE(a.find(R"("event":"pulse")"), std::string::npos);
  EXPECT_NE(a.find(R"("event":"i2c")"), std::string::npos);
  EXPECT_NE(a.find(R"("label":"moved")"), std::string::npos);
}

TEST(ImageRun, FastForwardChangesNothingOfTheRun) {
  // Every display transfer, report read and servo frame of the switched-on arm, with the
  // waits jumped over and the display driver's calls replayed, against every instruction run.
  RunOptions options;
  options.bus_events = true;
  ImageRun fast;
  const std::string a = fast.run(kBusyScenario, options).json_lines(false);
  ImageRun slow;
  slow.emulator.set_fast_forward(false);
  const std::string b = slow.run(kBusyScenario, options).json_lines(false);
  EXPECT_EQ(a, b);
  EXPECT_EQ(fast.emulator.instructions(), slow.emulator.instructions());
  EXPECT_EQ(fast.board.clock().cycles(), slow.board.clock().cycles());
  EXPECT_EQ(fast.emulator.read_bytes(0x20000000u, 0x20000), slow.emulator.read_bytes(0x20000000u, 0x20000));
  // The display driver's calls are replayed: bus events fall inside few of them. The
  // interpreter also runs the passes of waits between the bit-level bus's many events, so
  // replay is no longer the larger share (46% of replayed and interpreted on this run); a
  // third is the floor.
  const uint64_t replayed = fast.emulator.replayed_instructions(), interpreted = fast.emulator.interpreted_instructions();
  std::printf("fast-forward: %llu instructions replayed, %llu interpreted\n", static_cast<unsigned long long>(replayed),
              static_cast<unsigned long long>(interpreted));
  EXPECT_GT(replayed, 0u);
  EXPECT_GT(replayed * 3, replayed + interpreted) << interpreted;
  EXPECT_EQ(slow.emulator.replayed_instructions(), 0u);
}

TEST(ImageRun, ReadStepsActRightAfterTheirReport) {
  ImageRun run;
  std::vector<std::pair<int, uint64_t>> reads_at_step;
  run.runner.on_step([&](const Step& step) { reads_at_step.emplace_back(step.line, run.board.nunchuk().report_reads()); });
  run.run("0 stick 124 132\n0 accel 510 578 670\n0 buttons none\nread 1 snapshot a\nread 5 snapshot b\nread 5 end\n");
  EXPECT_EQ(reads_at_step, (std::vector<std::pair<int, uint64_t>>{{1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 5}, {6, 5}}));
}

TEST(ImageRun, BusEventsShowTheHandshakeAndEachReport) {
  ImageRun run;
  RunOptions options;
  options.bus_events = true;
  const auto trace = run.run("0 stick 124 132\n0 accel 510 578 670\n0 buttons none\nread 1 end\n", options);
  const auto bus = trace.all<I2cEvent>();
  std::vector<std::string> seen;
  for (const auto& e : bus) {
    std::string s = e.kind;
    if (e.address) s += " " + std::to_string(*e.address) + (*e.read ? " r" : " w");
    if (e.byte) s += " " + std::to_string(*e.byte);
    if (e.ack) s += *e.ack ? " ack" : " nack";
    seen.push_back(s);
  }
  // 0x52 = 82: the handshake writes F0 55, then FB 00 (or 01); then the first report read.
  ASSERT_GE(seen.size(), 12u);
  EXPECT_EQ(seen[0], "start");
  EXPECT_EQ(seen[1], "address 82 w ack");
  EXPECT_EQ(seen[2], "byte 240 ack");
  EXPECT_EQ(seen[3], "byte 85 ack");
  EXPECT_EQ(seen[4], "stop");
  EXPECT_EQ(seen[5], "start");
  EXPECT_EQ(seen[6], "address 82 w ack");
  EXPECT_EQ(seen[7], "byte 251 ack");
  // The report: six bytes from the device, the last one not acknowledged.
  const std::vector<std::string> tail(seen.end() - 9, seen.end());
  EXPECT_EQ(tail[0], "start");
  EXPECT_EQ(tail[1], "address 82 r ack");
  EXPECT_EQ(tail[2], "byte 124 ack");
  EXPECT_EQ(tail[3], "byte 132 ack");
  EXPECT_EQ(tail[7].substr(tail[7].size() - 4), "nack");
  EXPECT_EQ(tail[8], "stop");
  // Every event in time order, each with its bus.
  for (size_t i = 1; i < bus.size(); ++i) EXPECT_LE(bus[i - 1].t, bus[i].t);
  for (const auto& e : bus) EXPECT_EQ(e.bus, "I2C1");
}

TEST(ImageRun, AFaultEndsTheRunWithWhereItHappened) {
  ImageRun run;
  // An undefined instruction where main begins.
  const uint32_t main_entry = run.emulator.symbol("main") & ~1u;
  const uint16_t udf = 0xDEFE;
  run.emulator.write_bytes(main_entry, &udf, sizeof udf);
  const auto trace = run.run("5s end\n");
  const FaultEvent* fault = trace.fault();
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->pc, main_entry);
  EXPECT_LT(fault->t, ms(5000));
  EXPECT_TRUE(std::holds_alternative<EndEvent>(trace.events.back()));
  EXPECT_GE(trace.end()->t, fault->t);
}

}  // namespace
}  // namespace sim::scenario
