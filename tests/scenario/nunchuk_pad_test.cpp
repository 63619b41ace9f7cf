// The keyboard Nunchuk: what each key tells the model, and the accelerometer's view of a tilt.
#include <gtest/gtest.h>

#include "scenario/nunchuk_pad.h"

namespace sim::scenario {
namespace {

using Key = NunchukPad::Key;

TEST(NunchukPad, StickStaysWherePushedWithinItsByte) {
  NunchukPad pad;
  auto stick = std::get<Stick>(pad.press(Key::kStickRight));
  EXPECT_EQ(stick.x, 160);
  EXPECT_EQ(stick.y, 128);
  for (int i = 0; i < 10; ++i) stick = std::get<Stick>(pad.press(Key::kStickRight));
  EXPECT_EQ(stick.x, 255);
  for (int i = 0; i < 10; ++i) stick = std::get<Stick>(pad.press(Key::kStickDown));
  EXPECT_EQ(stick.y, 0);
  stick = std::get<Stick>(pad.press(Key::kStickUp));
  EXPECT_EQ(stick.y, 32);
  stick = std::get<Stick>(pad.press(Key::kCentre));
  EXPECT_EQ(stick.x, 128);
  EXPECT_EQ(stick.y, 128);
}

TEST(NunchukPad, TiltTurnsGravityInTheSensorFrame) {
  struct Case {
    int forward_presses;  // negative: back
    int right_presses;    // negative: left
    Accel expected;
  };
  // 1 g = 200 counts around 510: level reads +1 g on Z only.
  const Case cases[] = {
      {0, 0, {510, 510, 710}},
      {6, 0, {510, 710, 510}},   // nose straight down: gravity along Y
      {-6, 0, {510, 310, 510}},  // nose straight up
      {0, 6, {710, 510, 510}},   // on its right side
      {0, -2, {410, 510, 683}},  // 30 degrees left: sin = -0.5, cos = 0.866
      {2, 2, {597, 610, 660}},   // 30 down and 30 right: 0.5*0.866, 0.5, 0.866*0.866
  };
  for (const auto& c : cases) {
    NunchukPad pad;
    Accel a = pad.accel();
    for (int i = 0; i < std::abs(c.forward_presses); ++i)
      a = std::get<Accel>(pad.press(c.forward_presses > 0 ? Key::kTiltForward : Key::kTiltBack));
    for (int i = 0; i < std::abs(c.right_presses); ++i)
      a = std::get<Accel>(pad.press(c.right_presses > 0 ? Key::kTiltRight : Key::kTiltLeft));
    EXPECT_EQ(a.x, c.expected.x) << c.forward_presses << "," << c.right_presses;
    EXPECT_EQ(a.y, c.expected.y) << c.forward_presses << "," << c.right_presses;
    EXPECT_EQ(a.z, c.expected.z) << c.forward_presses << "," << c.right_presses;
  }
}

TEST(NunchukPad, TiltStopsAtAQuarterTurnAndLevels) {
  NunchukPad pad;
  for (int i = 0; i < 20; ++i) pad.press(Key::kTiltForward);
  EXPECT_EQ(pad.pitch_deg(), 90);
  pad.press(Key::kTiltLeft);
  const auto a = std::get<Accel>(pad.press(Key::kLevel));
  EXPECT_EQ(pad.pitch_deg(), 0);
  EXPECT_EQ(pad.roll_deg(), 0);
  EXPECT_EQ(a.z, 710);
}

TEST(NunchukPad, ButtonsToggleAndTheCablePlugsBackIn) {
  NunchukPad pad;
  auto b = std::get<Buttons>(pad.press(Key::kToggleC));
  EXPECT_TRUE(b.c);
  EXPECT_FALSE(b.z);
  b = std::get<Buttons>(pad.press(Key::kToggleZ));
  EXPECT_TRUE(b.c);
  EXPECT_TRUE(b.z);
  b = std::get<Buttons>(pad.press(Key::kToggleC));
  EXPECT_FALSE(b.c);
  EXPECT_TRUE(b.z);
  EXPECT_TRUE(std::holds_alternative<Unplug>(pad.press(Key::kTogglePlug)));
  EXPECT_FALSE(pad.plugged());
  EXPECT_TRUE(std::holds_alternative<Plug>(pad.press(Key::kTogglePlug)));
  EXPECT_TRUE(pad.plugged());
}

}  // namespace
}  // namespace sim::scenario
