// The joint rules on the board models: one pass of readings through updateArm, seen as the
// compare-register writes that command the six servos and the positions they settle at.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "devices/servo.h"
#include "tests/support/board_test.h"
#include "vorn_stm32f4_servo.h"

extern "C" {
void initServos(void);
void initSteps(void);
void updateArm(int joystickX, int joystickY, int roll, int pitch, int cPressed, int zPressed);
extern VORN_SERVO_t ShoulderHorizontal, ShoulderVertical, Cubit, WristVertical, WristRotation, Claw;
extern int shoulderHPosition, shoulderVPosition, cubitPosition, wristVPosition, wristRPosition, clawAperture;
}

namespace {

enum Joint { kShoulderH, kShoulderV, kCubit, kWristV, kWristR, kClaw, kJoints };
const char* const kJointNames[kJoints] = {"shoulder H", "shoulder V", "elbow", "wrist V", "wrist R", "claw"};

// The compare register each joint's channel is driven by.
constexpr uint32_t kTim4 = 0x40000800, kTim5 = 0x40000C00, kTim8 = 0x40010400;
constexpr uint32_t kCcr1 = 0x34, kCcr2 = 0x38;
constexpr std::array<uint32_t, kJoints> kCompare = {kTim5 + kCcr1, kTim5 + kCcr2, kTim4 + kCcr1,
                                                   kTim4 + kCcr2, kTim8 + kCcr1, kTim8 + kCcr2};

int* const kPositions[kJoints] = {&shoulderHPosition, &shoulderVPosition, &cubitPosition,
                                  &wristVPosition,    &wristRPosition,    &clawAperture};
VORN_SERVO_t* const kServos[kJoints] = {&ShoulderHorizontal, &ShoulderVertical, &Cubit,
                                        &WristVertical,      &WristRotation,    &Claw};

using Positions = std::array<int, kJoints>;

// As at start-up: the clock tree first, then the servos and the steps. The test fails on any
// finding, SystemInit's included.
class JointRules : public test_support::BoardTest<> {
 protected:
  JointRules() {
    initServos();
    initSteps();
    board.bus().set_observer([this](const sim::BusAccess& access) {
      if (!access.write) return;
      for (int j = 0; j < kJoints; ++j) {
        if (access.address == kCompare[j]) commands_.push_back(j);
      }
    });
  }
  ~JointRules() override { board.bus().set_observer(nullptr); }

  // Puts every joint at `p` and has its channel running, as after some passes.
  void start_at(const Positions& p) {
    for (int j = 0; j < kJoints; ++j) {
      *kPositions[j] = p[j];
      VORN_SERVO_SetDegrees(kServos[j], static_cast<float>(p[j]));
    }
    commands_.clear();
  }

  Positions positions() const {
    Positions p{};
    for (int j = 0; j < kJoints; ++j) p[j] = *kPositions[j];
    return p;
  }

  // The joints commanded since the last start_at, one entry per compare write, in order.
  std::vector<int> commands_;
};

// Away from every limit, so that each rule's change shows unclamped.
constexpr Positions kMid = {90, 60, 90, 120, 90, 45};

struct PassCase {
  const char* what;
  int x, y, roll, pitch, c, z;
  Positions change;  // expected change of each joint's position
};

TEST_F(JointRules, OnePassMovesEachJointByItsRule) {
  const PassCase cases[] = {
      {"at rest", 0, 0, 0, 0, 0, 0, {0, 0, 0, 0, 0, 0}},
      {"X full left", -123, 0, 0, 0, 0, 0, {2, 0, 0, 0, 0, 0}},
      {"X left", -62, 0, 0, 0, 0, 0, {1, 0, 0, 0, 0, 0}},
      {"X inside dead zone", 61, 0, 0, 0, 0, 0, {0, 0, 0, 0, 0, 0}},
      {"X full right", 123, 0, 0, 0, 0, 0, {-1, 0, 0, 0, 0, 0}},
      {"Y full down", 0, -123, 0, 0, 0, 0, {0, 0, -2, 0, 0, 0}},
      {"Y full up", 0, 123, 0, 0, 0, 0, {0, 0, 1, 0, 0, 0}},
      {"pitch moves the wrist", 0, 0, 0, 38, 0, 0, {0, 0, 0, 1, 0, 0}},
      {"pitch in the wrist's dead zone", 0, 0, 0, 37, 0, 0, {0, 0, 0, 0, 0, 0}},
      {"pitch down moves the wrist", 0, 0, 0, -65, 0, 0, {0, 0, 0, -1, 0, 0}},
      {"roll", 0, 0, 65, 0, 0, 0, {0, 0, 0, 0, 1, 0}},
      {"roll the other way", 0, 0, -38, 0, 0, 0, {0, 0, 0, 0, -1, 0}},
      {"C and Z: the pitch moves the shoulder", 0, 0, 0, 65, 1, 1, {0, -1, 0, 0, 0, 0}},
      {"C and Z: the other end", 0, 0, 0, -65, 1, 1, {0, 1, 0, 0, 0, 0}},
      {"C and Z: short of the end", 0, 0, 0, 64, 1, 1, {0, 0, 0, 0, 0, 0}},
      {"C opens the claw, pitch on the wrist", 0, 0, 0, 65, 1, 0, {0, 0, 0, 1, 0, 1}},
      {"Z closes the claw", 0, 0, 0, 0, 0, 1, {0, 0, 0, 0, 0, -1}},
      {"everything at once", -123, 123, 65, -65, 0, 1, {2, 0, 1, -1, 1, -1}},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.what);
    start_at(kMid);
    updateArm(c.x, c.y, c.roll, c.pitch, c.c, c.z);
    std::vector<int> moved;
    for (int j = 0; j < kJoints; ++j) {
      EXPECT_EQ(*kPositions[j], kMid[j] + c.change[j]) << kJointNames[j];
      if (c.change[j] != 0) moved.push_back(j);
    }
    // A command for each joint that moved, in the order of the joints, and none for the others.
    EXPECT_EQ(commands_, moved);
  }
}

TEST_F(JointRules, AJointPushedAgainstItsLimitIsSentNothing) {
  const struct {
    const char* what;
    int x, y, roll, pitch, c, z;
    Positions at;
  } cases[] = {
      {"shoulder H at 180, X left", -123, 0, 0, 0, 0, 0, {180, 60, 90, 120, 90, 45}},
      {"shoulder H at 0, X right", 123, 0, 0, 0, 0, 0, {0, 60, 90, 120, 90, 45}},
      {"shoulder V at 120, pitch -65", 0, 0, 0, -65, 1, 1, {90, 120, 90, 120, 90, 45}},
      {"shoulder V at 5, pitch 65", 0, 0, 0, 65, 1, 1, {90, 5, 90, 120, 90, 45}},
      {"elbow at 0, Y down", 0, -123, 0, 0, 0, 0, {90, 60, 0, 120, 90, 45}},
      {"wrist V at 175, pitch up", 0, 0, 0, 65, 0, 0, {90, 60, 90, 175, 90, 45}},
      {"wrist V at 65, pitch down", 0, 0, 0, -65, 0, 0, {90, 60, 90, 65, 90, 45}},
      {"wrist R at 180, roll", 0, 0, 65, 0, 0, 0, {90, 60, 90, 120, 180, 45}},
      {"claw open at 90, C", 0, 0, 0, 0, 1, 0, {90, 60, 90, 120, 90, 90}},
      {"claw shut at 0, Z", 0, 0, 0, 0, 0, 1, {90, 60, 90, 120, 90, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_at(c.at);
    updateArm(c.x, c.y, c.roll, c.pitch, c.c, c.z);
    EXPECT_EQ(positions(), c.at);
    EXPECT_TRUE(commands_.empty());
  }
}

TEST_F(JointRules, PositionsStayInsideTheirRangesOverAnyPasses) {
  // Every input at one end for 300 passes, then at the other end for 300, C and Z held on every
  // other pass: each joint runs into both of its limits, and no position or command leaves them.
  const Positions lows = {0, 5, 0, 65, 0, 0};
  const Positions highs = {180, 120, 180, 175, 180, 90};
  start_at({90, 45, 90, 180, 90, 45});
  Positions lowest = highs, highest = lows;
  for (int pass = 0; pass < 600; ++pass) {
    const int s = pass < 300 ? 1 : -1;
    const bool both = pass % 2 == 1;  // the first pass frees the wrist from its start angle
    updateArm(-123 * s, -123 * s, 65 * s, -65 * s, both || s > 0, both || s < 0);
    for (int j = 0; j < kJoints; ++j) {
      ASSERT_GE(*kPositions[j], lows[j]) << kJointNames[j] << " pass " << pass;
      ASSERT_LE(*kPositions[j], highs[j]) << kJointNames[j] << " pass " << pass;
      ASSERT_GE(kServos[j]->Degrees, lows[j]) << kJointNames[j] << " pass " << pass;
      ASSERT_LE(kServos[j]->Degrees, highs[j]) << kJointNames[j] << " pass " << pass;
      lowest[j] = std::min(lowest[j], *kPositions[j]);
      highest[j] = std::max(highest[j], *kPositions[j]);
    }
  }
  EXPECT_EQ(lowest, lows);
  EXPECT_EQ(highest, highs);
}

TEST_F(JointRules, EachJointsPinCarriesThePulseOfItsPosition) {
  // PA0, PA1 (TIM5), PD12, PD13 (TIM4), PC6, PC7 (TIM8), in the order of the joints.
  const struct {
    int port, pin;
  } pins[kJoints] = {{0, 0}, {0, 1}, {3, 12}, {3, 13}, {2, 6}, {2, 7}};
  std::vector<std::unique_ptr<sim::Servo>> meters;
  for (const auto& p : pins) meters.push_back(std::make_unique<sim::Servo>(board.clock(), board.gpio(p.port).pin(p.pin)));
  start_at(kMid);
  for (int pass = 0; pass < 3; ++pass) {
    updateArm(-123, 123, 65, -65, 0, 1);
    board.clock().advance_to(board.clock().now() + sim::ms(50));
  }
  for (int j = 0; j < kJoints; ++j) {
    EXPECT_NEAR(meters[j]->pulse_us(), 500.0 + 10.0 * *kPositions[j], 1.0) << kJointNames[j];
    EXPECT_NEAR(meters[j]->frequency_hz(), 50.0, 0.01) << kJointNames[j];
  }
  EXPECT_EQ(positions(), (Positions{96, 60, 93, 117, 93, 42}));
}

TEST_F(JointRules, TheVerticalWristEntersItsRangeOnItsFirstFreePass) {
  start_at({90, 45, 90, 180, 90, 45});
  // Held C and Z leave the wrist at its start angle, whatever the pitch.
  updateArm(0, 0, 0, 65, 1, 1);
  EXPECT_EQ(wristVPosition, 180);
  for (int pitch : {-1, 0, 1}) {
    SCOPED_TRACE(pitch);
    start_at({90, 45, 90, 180, 90, 45});
    updateArm(0, 0, 0, pitch, 0, 0);
    EXPECT_EQ(wristVPosition, 175);
    EXPECT_EQ(commands_, std::vector<int>{kWristV});
    EXPECT_EQ(WristVertical.Micros, 2250);
  }
}

}  // namespace
