// The scenario runner on the arm's board, with a small stand-in for the CPU that only moves
// time on (and, where a test needs it, plays the firmware's part on the Nunchuk's bus), so
// that the runner's own behaviour shows: when steps act, what they do to the devices, and what
// the trace records.
#include <gtest/gtest.h>

#include "board/arm_board.h"
#include "scenario/runner.h"

namespace sim::scenario {
namespace {

// Advances the board's clock; optionally asks the Nunchuk for a report every `read_period`,
// speaking to the device the way the firmware's I2C transfers do.
class ClockExecutor : public Executor {
 public:
  explicit ClockExecutor(ArmBoard& board) : board_(board) {}

  void read_reports_every(Picos period) {
    Nunchuk& n = board_.nunchuk();
    transfer(n, false, {0xF0, 0x55});  // the unencrypted handshake
    transfer(n, false, {0xFB, 0x00});
    schedule_read(period);
  }

  StopReason run_until(Picos t) override {
    stop_ = false;
    Clock& clock = board_.clock();
    // In 1 ms steps, as a CPU would come back to check for a stop request.
    while (clock.now() < t) {
      clock.advance_to(std::min(t, clock.now() + ms(1)));
      if (stop_) return StopReason::kStopRequested;
    }
    return StopReason::kTimeReached;
  }
  void request_stop() override { stop_ = true; }
  void reset() override { ++resets; }
  int resets = 0;
  std::optional<FaultEvent> fault() const override { return std::nullopt; }

 private:
  static void transfer(Nunchuk& n, bool read, std::initializer_list<uint8_t> bytes, int reads = 0) {
    if (!n.address(read)) return n.stop();
    for (const uint8_t b : bytes) n.write(b);
    for (int i = 0; i < reads; ++i) n.read();
    n.stop();
  }
  void schedule_read(Picos period) {
    board_.clock().schedule_in(period, [this, period] {
      Nunchuk& n = board_.nunchuk();
      transfer(n, false, {0x00});
      transfer(n, true, {}, 6);
      schedule_read(period);
    });
  }

  ArmBoard& board_;
  bool stop_ = false;
};

class RunnerFixture : public testing::Test {
 protected:
  Trace run(const char* text, RunOptions options = {}) {
    scenario_ = parse_scenario(text, "t.scn");
    return runner_.run(scenario_, options);
  }

  // A servo line driven as a timer channel would: `high` at the start of each 20 ms frame.
  void pulse_pin(const ServoWiring& w, Picos first, Picos high, int frames) {
    Gpio& port = board_.chip().gpio(w.port);
    for (int i = 0; i < frames; ++i) {
      const Picos start = first + static_cast<Picos>(i) * ms(20);
      board_.clock().schedule_at(start, [&port, w] { port.drive(w.line, true); });
      board_.clock().schedule_at(start + high, [&port, w] { port.drive(w.line, false); });
    }
  }

  ArmBoard board_;
  ClockExecutor executor_{board_};
  ScenarioRunner runner_{board_, executor_};
  Scenario scenario_;
};

TEST_F(RunnerFixture, EachActionSetsItsPartOfTheNunchukReport) {
  using Bytes = Nunchuk::Report;
  struct Case {
    const char* step;
    Bytes expected;
  };
  // Start from a known report; each step changes only its own bits.
  const Bytes start{0x80, 0x80, 0x80, 0x80, 0xB4, 0xF3};
  const Case cases[] = {
      {"0 report 7F 81 82 83 84 FC", {0x7F, 0x81, 0x82, 0x83, 0x84, 0xFC}},
      {"0 stick 12 250", {12, 250, 0x80, 0x80, 0xB4, 0xF3}},
      // X = 1023: 0xFF and low bits 11 (byte 5 bits 3-2); Y = 2: 0x00 and 10 (bits 5-4);
      // Z = 513: 0x80 and 01 (bits 7-6); the buttons stay released (bits 1-0 set).
      {"0 accel 1023 2 513", {0x80, 0x80, 0xFF, 0x00, 0x80, 0x6F}},
      {"0 buttons c z", {0x80, 0x80, 0x80, 0x80, 0xB4, 0xF0}},  // held reads 0
      {"0 buttons c", {0x80, 0x80, 0x80, 0x80, 0xB4, 0xF1}},
      {"0 buttons z", {0x80, 0x80, 0x80, 0x80, 0xB4, 0xF2}},
      {"0 buttons none", {0x80, 0x80, 0x80, 0x80, 0xB4, 0xF3}},
  };
  for (const auto& c : cases) {
    board_.nunchuk().set_report(start);
    run((std::string(c.step) + "\n0 end\n").c_str());
    EXPECT_EQ(board_.nunchuk().state(), c.expected) << c.step;
  }
}

TEST_F(RunnerFixture, UnplugAndPlugTakeTheNunchukOffTheBusAndBack) {
  executor_.read_reports_every(ms(50));
  const auto trace = run("1s unplug\n2s snapshot out\n3s plug\n3s snapshot in\n+1ms end\n");
  EXPECT_TRUE(board_.nunchuk().plugged());
  // Reads went on while plugged in (about 20 before 1 s), none while out, and none after: it
  // wants its handshake again.
  EXPECT_GE(board_.nunchuk().report_reads(), 19u);
  EXPECT_LE(board_.nunchuk().report_reads(), 20u);
  EXPECT_FALSE(board_.nunchuk().initialised());
}

TEST_F(RunnerFixture, ReadStepsActJustAfterTheirReport) {
  executor_.read_reports_every(ms(50));  // reads at 50, 100, 150 ms ...
  const auto trace = run("read 3 stick 1 2\n+10ms snapshot after-third\nread 5 end\n");
  const auto snapshots = trace.all<SnapshotEvent>();
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].t, ms(160));
  EXPECT_EQ(board_.nunchuk().state()[0], 1);
  EXPECT_EQ(trace.end()->t, ms(250));
  EXPECT_EQ(board_.nunchuk().report_reads(), 5u);
}

TEST_F(RunnerFixture, ARunEndsAtEndAtUntilOrOneSecondAfterTheLastStep) {
  struct Case {
    const char* text;
    std::optional<Picos> until;
    Picos end;
    size_t snapshots;
  };
  const Case cases[] = {
      {"", std::nullopt, ms(1000), 0},
      {"2.5s snapshot a\n", std::nullopt, ms(3500), 1},
      {"2.5s snapshot a\n1s snapshot b\n", std::nullopt, ms(3500), 2},
      {"1s snapshot a\n2s end\n3s snapshot b\n", std::nullopt, ms(2000), 1},  // nothing after end
      {"1s snapshot a\n5s end\n", ms(3000), ms(3000), 1},
      {"1s snapshot a\n", ms(10'000), ms(10'000), 1},  // --until overrides the 1 s tail
      {"1s end\n", ms(10'000), ms(1000), 0},
  };
  for (const auto& c : cases) {
    ArmBoard board;
    ClockExecutor executor(board);
    ScenarioRunner runner(board, executor);
    RunOptions options;
    options.until = c.until;
    const auto trace = runner.run(parse_scenario(c.text, "t.scn"), options);
    ASSERT_NE(trace.end(), nullptr) << c.text;
    EXPECT_EQ(trace.end()->t, c.end) << c.text;
    // The clock counts 16 MHz cycles after reset (no firmware has changed it).
    EXPECT_EQ(trace.end()->cycles, c.end / periods(1, 16'000'000)) << c.text;
    EXPECT_EQ(trace.all<SnapshotEvent>().size(), c.snapshots) << c.text;
    EXPECT_TRUE(std::holds_alternative<EndEvent>(trace.events.back()));
  }
}

TEST_F(RunnerFixture, AReadThatNeverComesEndsTheRunWithAnError) {
  RunOptions options;
  options.read_wait_limit = ms(5000);
  const auto trace = run("1s stick 1 1\n# the Nunchuk never answers here\nread 3 snapshot x\n", options);
  const auto errors = trace.all<ErrorEvent>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].t, ms(6000));
  EXPECT_EQ(errors[0].message, "t.scn:3: the run waited 5000.0 ms for this step, but the Nunchuk answered only 0 report reads");
  EXPECT_TRUE(trace.all<SnapshotEvent>().empty());
}

TEST_F(RunnerFixture, SnapshotsShowTheScreenAndAllSixPins) {
  pulse_pin(kServoWiring[0], ms(100), us(1400), 20);  // PA0 at 90 degrees
  pulse_pin(kServoWiring[3], ms(105), us(2250), 20);  // PD13 at 175 degrees
  const auto trace = run("300ms snapshot both\n");
  const auto snapshots = trace.all<SnapshotEvent>();
  ASSERT_EQ(snapshots.size(), 1u);
  const auto& s = snapshots[0];
  EXPECT_EQ(s.label, "both");
  EXPECT_EQ(s.t, ms(300));
  // The display was never initialised: nothing shows.
  EXPECT_EQ(s.lcd[0], std::string(16, ' '));
  EXPECT_EQ(s.lcd[1], std::string(16, ' '));
  const std::vector<std::pair<std::string, double>> expected{{"PA0", 1400.0}, {"PA1", 0.0}, {"PD12", 0.0},
                                                             {"PD13", 2250.0}, {"PC6", 0.0}, {"PC7", 0.0}};
  ASSERT_EQ(s.pulses_us.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(s.pulses_us[i].pin, expected[i].first);
    EXPECT_DOUBLE_EQ(s.pulses_us[i].us, expected[i].second) << expected[i].first;
  }
  EXPECT_EQ(to_json(s), R"({"event":"snapshot","t_ms":300.0,"label":"both","lcd":["                ","                "],)"
                        R"("pulses_us":{"PA0":1400.0,"PA1":0.0,"PD12":0.0,"PD13":2250.0,"PC6":0.0,"PC7":0.0},)"
                        R"("pin_states":{"PA0":"pulsing","PA1":"floating","PD12":"floating","PD13":"pulsing",)"
                        R"("PC6":"floating","PC7":"floating"}})");
}

TEST_F(RunnerFixture, EachServoPinReportsItsJointWhenItsPulseChanges) {
  for (size_t i = 0; i < ArmBoard::kServos; ++i)
    pulse_pin(kServoWiring[i], ms(100) + us(i * 100), us(500 + 300 * i), 3);
  pulse_pin(kServoWiring[2], ms(160), us(1000), 2);  // PD12 changes to 50 degrees
  const auto trace = run("500ms end\n");
  const auto pulses = trace.all<PulseEvent>();
  struct Expected {
    const char* pin;
    const char* joint;
    double us;
    double deg;
  };
  // Each pin once at its first falling edge; PD12 again at its change; then every line stops
  // pulsing and, 100 ms later, counts as no pulse.
  const std::vector<Expected> expected{
      {"PA0", "shoulder_h", 500, 0},  {"PA1", "shoulder_v", 800, 30}, {"PD12", "cubit", 1100, 60},
      {"PD13", "wrist_v", 1400, 90},  {"PC6", "wrist_r", 1700, 120},  {"PC7", "claw", 2000, 150},
      {"PD12", "cubit", 1000, 50},
  };
  ASSERT_GE(pulses.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(pulses[i].pin, expected[i].pin) << i;
    EXPECT_EQ(pulses[i].joint, expected[i].joint) << i;
    EXPECT_DOUBLE_EQ(pulses[i].us, expected[i].us) << i;
    EXPECT_DOUBLE_EQ(pulses[i].deg, expected[i].deg) << i;
  }
  EXPECT_EQ(pulses[0].t, ms(100) + us(500));
  for (size_t i = expected.size(); i < pulses.size(); ++i) {
    EXPECT_EQ(pulses[i].us, 0.0) << pulses[i].pin;
    EXPECT_EQ(pulses[i].deg, 0.0) << pulses[i].pin;
  }
  EXPECT_EQ(pulses.size(), expected.size() + ArmBoard::kServos);
}

TEST_F(RunnerFixture, ListenersHearEventsAndStepsAsTheyHappen) {
  std::vector<std::string> heard;
  runner_.on_step([&](const Step& step) { heard.push_back("step " + std::to_string(step.line)); });
  runner_.on_event([&](const Event& event) { heard.push_back(to_json(event, false)); });
  run("1s snapshot a   # look\n+1ms end\n");
  EXPECT_EQ(heard, (std::vector<std::string>{
                       R"({"event":"board","t_ms":0.0,"settings":["hse-startup=2ms","hse=present","pll-lock=300us",)"
                       R"("lcd-osc=270kHz","i2c-pullup=internal","i2c-capacitance=50pF","nunchuk-timing=typical"]})",
                       "step 1",
                       R"({"event":"snapshot","t_ms":1000.0,"label":"a","lcd":["                ","                "],)"
                       R"("pulses_us":{"PA0":0.0,"PA1":0.0,"PD12":0.0,"PD13":0.0,"PC6":0.0,"PC7":0.0},)"
                       R"("pin_states":{"PA0":"floating","PA1":"floating","PD12":"floating","PD13":"floating",)"
                       R"("PC6":"floating","PC7":"floating"}})",
                       "step 2",
                       R"({"event":"end","t_ms":1001.0,"cycles":16016000})",
                   }));
}

TEST_F(RunnerFixture, AResetRestartsTheChipAndTheCoreWhileTheDevicesKeepTheirState) {
  Bus& bus = board_.chip().bus();
  constexpr uint32_t kGpiodModer = 0x40020C00u, kRccAhb1enr = 0x40023830u;
  bus.write(kRccAhb1enr, 4, 1u << 3);
  bus.write(kGpiodModer, 4, 0x55u);
  board_.nunchuk().set_stick(10, 20);
  const auto trace = run("1s reset\n+1ms end\n");
  EXPECT_EQ(executor_.resets, 1);
  const auto resets = trace.all<ResetEvent>();
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].t, ms(1000));
  // The chip is back at its reset values; the Nunchuk still senses what it sensed.
  EXPECT_EQ(bus.read(kRccAhb1enr, 4), 0x00100000u);
  EXPECT_EQ(board_.nunchuk().state()[0], 10);
  EXPECT_EQ(board_.nunchuk().state()[1], 20);
  EXPECT_EQ(trace.end()->t, ms(1001));
}

TEST_F(RunnerFixture, TheCommandLinesBoardSettingsWinOverTheScenariosAndOpenTheTrace) {
  RunOptions options;
  options.board = {"lcd-osc=190kHz"};
  const auto trace =
      run("0 board lcd-osc=350kHz\n0 board hse-startup=10ms\n0 board i2c-capacitance=100pF\n0 end\n", options);
  EXPECT_EQ(board_.settings().lcd_osc_hz, 190e3);
  EXPECT_EQ(board_.settings().hse_startup, ms(10));
  EXPECT_EQ(board_.settings().i2c_capacitance_pf, 100.0);
  const auto boards = trace.all<BoardEvent>();
  ASSERT_EQ(boards.size(), 1u);
  EXPECT_EQ(boards[0].settings, board_.settings().describe());
  EXPECT_TRUE(std::holds_alternative<BoardEvent>(trace.events.front()));
}

TEST_F(RunnerFixture, AStreamedRunHandsEveryEventOnButKeepsOnlyWhatEndsIt) {
  size_t heard = 0;
  runner_.on_event([&](const Event&) { ++heard; });
  RunOptions options;
  options.keep_events = false;
  const auto trace = run("100ms snapshot a\n200ms snapshot b\n300ms end\n", options);
  EXPECT_EQ(heard, 4u);  // board, two snapshots, end
  ASSERT_EQ(trace.events.size(), 1u);
  EXPECT_NE(trace.end(), nullptr);
}

}  // namespace
}  // namespace sim::scenario
