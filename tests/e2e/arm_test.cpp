// The firmware image on the virtual board, steered by the scenario files beside this test: what
// a person would read on the LCD and measure on each servo pin.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using e2e::degrees_us;
using e2e::kNoPulse;
using e2e::ArmRun;

const std::vector<std::string> kOffPrompt = {"System OFF Press", "C+Z 2s to Start "};
const std::vector<std::string> kDark = {"                ", "                "};
const std::vector<std::string> kInitializing = {"Initializing    ", "System...       "};
const std::vector<std::string> kLabels = {"X:     Y:     C ", "R:     P:     Z "};
const std::vector<std::string> kAtRest = {"X:0    Y:0    C0", "R:0    P:0    Z0"};

// Start angles: horizontal shoulder 90, vertical shoulder 45, elbow 90, vertical wrist 180,
// wrist rotation 90, claw 45.
const e2e::Pulses kStartPulses = {{"PA0", degrees_us(90)},  {"PA1", degrees_us(45)}, {"PD12", degrees_us(90)},
                                  {"PD13", degrees_us(180)}, {"PC6", degrees_us(90)}, {"PC7", degrees_us(45)}};
const e2e::Pulses kNoPulses = {{"PA0", kNoPulse},  {"PA1", kNoPulse}, {"PD12", kNoPulse},
                               {"PD13", kNoPulse}, {"PC6", kNoPulse}, {"PC7", kNoPulse}};

e2e::Pulses with(e2e::Pulses pulses, const std::string& pin, double us) {
  pulses[pin] = us;
  return pulses;
}

TEST(ArmOff, ShowsThePromptAndDrivesNoServo) {
  const ArmRun run("off_prompt");
  run.expect_clean();
  for (const char* label : {"off-early", "off-late"}) {
    run.expect_screen(label, kOffPrompt);
    run.expect_pulses(label, kNoPulses);
  }
  EXPECT_TRUE(run.pulse_changes().empty());
}

// The times of the handshakes the firmware tried after the first one: a pass's read followed
// by three writes (the handshake's two and the request) instead of the request alone.
std::vector<double> handshake_retries_ms(const ArmRun& run) {
  const auto transfers = run.transfers();
  std::vector<double> at;
  for (size_t i = 0; i + 3 < transfers.size(); ++i) {
    if (transfers[i].read && !transfers[i + 1].read && !transfers[i + 2].read && !transfers[i + 3].read) {
      at.push_back(sim::to_ms(transfers[i + 1].start));
    }
  }
  return at;
}

TEST(ArmOff, AbsentNunchukKeepsTheArmOff) {
  const ArmRun run("absent_nunchuk", /*bus_events=*/true);
  run.expect_clean();
  run.expect_screen("absent", kOffPrompt);
  run.expect_pulses("absent", kNoPulses);
  EXPECT_TRUE(run.pulse_changes().empty());
  // The loop goes on asking, a little over 50 ms a pass plus the time-outs, and never gets a byte.
  size_t reads = 0;
  for (const auto& t : run.transfers()) {
    if (!t.read) continue;
    ++reads;
    EXPECT_TRUE(t.bytes.empty());
  }
  EXPECT_GE(reads, 20u);
  // The handshake is tried again, no oftener than once a second.
  const std::vector<double> retries = handshake_retries_ms(run);
  ASSERT_FALSE(retries.empty());
  EXPECT_GE(retries[0], 1000.0);
  for (size_t i = 1; i < retries.size(); ++i) EXPECT_GE(retries[i] - retries[i - 1], 1000.0);
}

TEST(LateNunchuk, PluggedInAfterPowerUpItSwitchesTheArmOnAndSteersIt) {
  const ArmRun run("late_nunchuk", /*bus_events=*/true);
  run.expect_clean();
  run.expect_screen("plugged", kOffPrompt);
  run.expect_pulses("plugged", kNoPulses);
  run.expect_screen("on", kAtRest);
  run.expect_pulses("on", with(kStartPulses, "PD13", degrees_us(175)));
  const std::optional<double> shoulder = run.pulse_at("steered", "PA0");
  ASSERT_TRUE(shoulder.has_value());
  EXPECT_LT(*shoulder, degrees_us(85));
  run.expect_screen("steered", {"X:123  Y:0    C0", "R:0    P:0    Z0"});
  // Found within about a second of being plugged in.
  bool found = false;
  for (double t : handshake_retries_ms(run)) found = found || (t >= 3000.0 && t < 4100.0);
  EXPECT_TRUE(found);
}

TEST(LateNunchuk, PluggedBackInWhileTheArmIsOnItSteersAgainWithoutAReset) {
  const ArmRun run("replugged_nunchuk");
  run.expect_clean();
  run.expect_pulse("during", "PA0", degrees_us(88));
  const std::optional<double> shoulder = run.pulse_at("after", "PA0");
  ASSERT_TRUE(shoulder.has_value());
  EXPECT_LT(*shoulder, degrees_us(85));
  run.expect_screen("after", {"X:123  Y:0    C0", "R:0    P:0    Z0"});
  // No second power-on: the arm stayed on.
  int blinks = 0;
  for (const auto& screen : run.screens_between(0, run.snapshot_time("after"))) {
    blinks += screen.rows == kInitializing ? 1 : 0;
  }
  EXPECT_EQ(blinks, 3);
}

TEST(PowerOn, GestureNeedsBothReadsNotAHoldTime) {
  const ArmRun run("gesture_unconfirmed");
  run.expect_clean();
  // Had the first attempt counted, the screen would be blinking by now.
  run.expect_screen("still-off", kOffPrompt);
  run.expect_pulses("still-off", kNoPulses);
  run.expect_screen("before-confirmation", kOffPrompt);
  // The second attempt, held only across the two reads, switched the arm on.
  EXPECT_LT(run.snapshot_time_ms("confirmed") - run.snapshot_time_ms("before-press"), 60.0);
  run.expect_screen("on", kAtRest);
  run.expect_pulses("on", with(kStartPulses, "PD13", degrees_us(175)));
  // Nothing lit before the confirmation of the second attempt.
  for (const auto& change : run.pulse_changes()) {
    EXPECT_GT(change.t, run.snapshot_time("confirmed")) << change.pin;
  }
}

TEST(PowerOn, BlinksThreeTimesThenShowsLabelsAndStartAngles) {
  const ArmRun run("power_on");
  run.expect_clean();
  for (const char* label : {"dark-1", "dark-2", "dark-3"}) {
    run.expect_screen(label, kDark);
    run.expect_pulses(label, kNoPulses);
  }
  for (const char* label : {"shown-1", "shown-2", "shown-3"}) {
    run.expect_screen(label, kInitializing);
  }
  // The labels come first; the values appear on the first pass after them.
  run.expect_screen("labels", kLabels);
  run.expect_pulses("labels", kStartPulses);
  // Six seconds of blinking: one second dark, one second shown, three times over.
  const auto screens = run.screens_between(run.snapshot_time("confirmed"), run.snapshot_time("labels"));
  ASSERT_GE(screens.size(), 7u);
  double shown_at = -1;
  int shown = 0;
  for (const auto& screen : screens) {
    if (screen.rows == kInitializing) {
      ++shown;
      if (shown_at >= 0) {
        EXPECT_NEAR(screen.t_ms - shown_at, 2000.0, 5.0);
      }
      shown_at = screen.t_ms;
    }
  }
  EXPECT_EQ(shown, 3);
  // The first readings fill the value places one pass, a little over 50 ms, after the labels.
  const auto after = run.screens_between(run.snapshot_time("shown-3"), run.snapshot_time("first-pass"));
  double labels_at = -1, values_at = -1;
  for (const auto& screen : after) {
    if (screen.rows == kLabels && labels_at < 0) labels_at = screen.t_ms;
    if (screen.rows == kAtRest && values_at < 0) values_at = screen.t_ms;
  }
  ASSERT_GE(labels_at, 0);
  ASSERT_GE(values_at, 0);
  EXPECT_GT(values_at - labels_at, 50.0);
  EXPECT_LT(values_at - labels_at, 56.0);
  EXPECT_NEAR(run.snapshot_time_ms("labels") - run.snapshot_time_ms("confirmed"), 6000.0 + 50.0, 15.0);
}

TEST(PowerOn, TheConfirmingReadComes2msAfterTheRequest) {
  const ArmRun run("power_on", /*bus_events=*/true);
  // Handshake, the first pass's read, its request for the next report, then the confirmation.
  const auto transfers = run.transfers();
  size_t request = 0;
  while (request < transfers.size() && !(transfers[request].read == false && transfers[request].bytes == std::vector<uint8_t>{0x00})) {
    ++request;
  }
  ASSERT_GT(request, 0u);
  ASSERT_LT(request + 1, transfers.size());
  ASSERT_TRUE(transfers[request - 1].read);
  const auto& confirm = transfers[request + 1];
  EXPECT_TRUE(confirm.read);
  EXPECT_EQ(confirm.bytes.size(), 6u);
  // The firmware's wait starts when it asks for the STOP, as the request byte's acknowledge
  // ends; the STOP condition itself (a bit time and SDA's rise) runs inside the wait.
  const double gap_us = sim::to_us(confirm.start - transfers[request].last_byte);
  EXPECT_GE(gap_us, 2000.0);
  EXPECT_LT(gap_us, 2100.0);
}

TEST(PowerOn, StartAnglesGoOutInJointOrder) {
  const ArmRun run("power_on");
  // Shoulder horizontal, shoulder vertical, elbow, wrist rotation, wrist vertical, claw.
  const std::vector<e2e::CompareWrite> writes = run.first_compare_writes(run.snapshot_time("confirmed"));
  const std::vector<std::string> expected_pins = {"PA0", "PA1", "PD12", "PC6", "PD13", "PC7"};
  ASSERT_EQ(writes.size(), expected_pins.size());
  for (size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].pin, expected_pins[i]) << "command " << i;
  }
}

TEST(JointRules, WristEntersItsRangeOnTheFirstReleasedPass) {
  const ArmRun run("power_on");
  run.expect_screen("first-pass", kAtRest);
  run.expect_pulses("first-pass", with(kStartPulses, "PD13", degrees_us(175)));
  run.expect_pulses("later", with(kStartPulses, "PD13", degrees_us(175)));
  // One move on the wrist's pin: from its start angle into range, then nothing.
  run.expect_pulse_sequence("PD13", {degrees_us(180), degrees_us(175)});
}

TEST(JointRules, WristHoldsItsStartAngleWhileCAndZAreHeld) {
  const ArmRun run("wrist_release");
  run.expect_clean();
  run.expect_pulses("still-held", kStartPulses);
  run.expect_pulses("released-1", with(kStartPulses, "PD13", degrees_us(175)));
  // Tilted further up, the wrist sits at its upper limit and is sent nothing more.
  run.expect_pulses("released-3", with(kStartPulses, "PD13", degrees_us(175)));
  run.expect_pulse_sequence("PD13", {degrees_us(180), degrees_us(175)});
  EXPECT_EQ(run.compare_writes("PD13", run.snapshot_time("released-1"), run.snapshot_time("released-3")), 0u);
}

TEST(JointRules, JoystickXFallsOneDegreeRightAndRisesTwoLeft) {
  const ArmRun run("joystick_x");
  run.expect_clean();
  const struct {
    const char* label;
    int degrees;
  } steps[] = {{"right-1", 89}, {"right-2", 88}, {"right-3", 87}, {"left-1", 89}, {"left-2", 91}};
  for (const auto& step : steps) {
    run.expect_pulse(step.label, "PA0", degrees_us(step.degrees));
  }
  run.expect_screen("right-3", {"X:123  Y:0    C0", "R:0    P:0    Z0"});
  run.expect_screen("left-1", {"X:-123 Y:0    C0", "R:0    P:0    Z0"});
}

TEST(JointRules, OnlyTheEndsOfThePitchMoveTheShoulderWithCAndZHeld) {
  const ArmRun run("shoulder_pitch");
  run.expect_clean();
  const struct {
    const char* label;
    int degrees;
    const char* pitch;
  } steps[] = {{"pitch-64", 45, "64"}, {"pitch-minus-60", 45, "-60"}, {"pitch-65", 43, "65"}, {"pitch-minus-65", 47, "-65"}};
  for (const auto& step : steps) {
    // The wrist and the claw hold whatever the pitch while both buttons are held.
    run.expect_pulses(step.label, with(kStartPulses, "PA1", degrees_us(step.degrees)));
  }
  run.expect_screen("pitch-65", {"X:0    Y:0    C1", "R:0    P:65   Z1"});
  // Held while the arm is on, C and Z start no second power-on sequence.
  int blinks = 0;
  for (const auto& screen : run.screens_between(0, run.snapshot_time("pitch-minus-65"))) {
    blinks += screen.rows == kInitializing ? 1 : 0;
  }
  EXPECT_EQ(blinks, 3);
}

TEST(JointRules, CAloneOpensTheClawZAloneClosesIt) {
  const ArmRun run("claw");
  run.expect_clean();
  const e2e::Pulses released = with(kStartPulses, "PD13", degrees_us(175));
  run.expect_pulses("opened", with(released, "PC7", degrees_us(48)));
  run.expect_screen("opened", {"X:0    Y:0    C1", "R:0    P:0    Z0"});
  run.expect_pulses("closed", with(released, "PC7", degrees_us(43)));
  run.expect_screen("closed", {"X:0    Y:0    C0", "R:0    P:0    Z1"});
  run.expect_pulses("held", with(released, "PC7", degrees_us(43)));
}

TEST(JointRules, JointsPushedPastTheirLimitsStopThereAndAreSentNothingMore) {
  const ArmRun run("limits");
  run.expect_clean();
  e2e::Pulses at_limits = with(kStartPulses, "PD13", degrees_us(175));
  at_limits["PA0"] = degrees_us(180);
  at_limits["PD12"] = degrees_us(0);
  at_limits["PC7"] = degrees_us(90);
  run.expect_pulses("at-limits", at_limits);
  run.expect_pulses("pushed-further", at_limits);
  // Every pass one step, never past the limit: 90, 92, ... 180 on the shoulder.
  std::vector<double> sweep;
  for (int d = 90; d <= 180; d += 2) sweep.push_back(degrees_us(d));
  run.expect_pulse_sequence("PA0", sweep);
  // Once at the limit, the clamped position no longer changes and no command goes out.
  for (const char* pin : {"PA0", "PD12", "PC7"}) {
    EXPECT_EQ(run.compare_writes(pin, run.snapshot_time("at-limits"), run.snapshot_time("pushed-further")), 0u) << pin;
  }
  run.expect_screen("pushed-further", {"X:-123 Y:-123 C1", "R:0    P:0    Z0"});
}

// Both scenarios hold the stick right (the horizontal shoulder falls a degree a pass) until the
// Nunchuk stops giving valid reports just after the "before" snapshot.
struct RefusedCase {
  const char* scenario;
  // The last moment of the run in which nothing may change: the end of the run, or a
  // snapshot after which the Nunchuk answers again.
  const char* quiet_until;  // nullptr: the end
};

class RefusedReports : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedReports, HoldJointsAndScreen) {
  const ArmRun run(GetParam().scenario);
  run.expect_clean();
  run.expect_pulse("before", "PA0", degrees_us(89));
  run.expect_pulse("during", "PA0", degrees_us(88));
  run.expect_screen("during", {"X:123  Y:0    C0", "R:0    P:0    Z0"});
  // The last valid pass ran just after the Nunchuk went; after it nothing changes.
  const sim::Picos quiet_from = run.snapshot_time("before") + sim::ms(60);
  EXPECT_TRUE(run.screens_between(quiet_from, run.snapshot_time("during")).empty());
  const sim::Picos quiet_until = GetParam().quiet_until ? run.snapshot_time(GetParam().quiet_until) : ~sim::Picos{0};
  for (const auto& change : run.pulse_changes()) {
    if (change.t <= quiet_until) {
      EXPECT_LT(change.t, quiet_from) << change.pin;
    }
  }
}

// Unplugged: every byte times out. Plugged in again: all lines high until the handshake that
// the firmware sends again about a second after its first unanswered one.
INSTANTIATE_TEST_SUITE_P(JointRules, RefusedReports,
                         ::testing::Values(RefusedCase{"invalid_reports", nullptr},
                                           RefusedCase{"replugged_nunchuk", "during"}),
                         [](const auto& test_param) { return std::string(test_param.param.scenario); });

TEST(StatusScreen, ShorterNumberLeavesNothingOfALongerOne) {
  const ArmRun run("screen_blanking");
  run.expect_clean();
  run.expect_screen("long", {"X:-123 Y:-123 C0", "R:-37  P:64   Z0"});
  run.expect_screen("short", {"X:7    Y:1    C0", "R:0    P:0    Z0"});
}

}  // namespace
