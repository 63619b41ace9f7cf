#include "nunchuk_pad.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sim::scenario {
namespace {

int step(int value, int delta, int low, int high) { return std::clamp(value + delta, low, high); }

uint16_t count(double g) {
  return static_cast<uint16_t>(std::clamp(std::lround(NunchukPad::kZeroG + g * NunchukPad::kCountsPerG), 0L, 1023L));
}

}  // namespace

Accel NunchukPad::accel() const {
  const double pitch = pitch_deg_ * std::numbers::pi / 180.0;
  const double roll = roll_deg_ * std::numbers::pi / 180.0;
  // Gravity in the Nunchuk's frame: Y along its length, Z out of its top, X to its right.
  return Accel{count(std::sin(roll) * std::cos(pitch)), count(std::sin(pitch)),
               count(std::cos(roll) * std::cos(pitch))};
}

Action NunchukPad::press(Key key) {
  switch (key) {
    case Key::stick_left: x_ = step(x_, -kStickStep, 0, 255); return stick();
    case Key::stick_right: x_ = step(x_, kStickStep, 0, 255); return stick();
    case Key::stick_down: y_ = step(y_, -kStickStep, 0, 255); return stick();
    case Key::stick_up: y_ = step(y_, kStickStep, 0, 255); return stick();
    case Key::tilt_forward: pitch_deg_ = step(pitch_deg_, kTiltStepDeg, -kTiltMaxDeg, kTiltMaxDeg); return accel();
    case Key::tilt_back: pitch_deg_ = step(pitch_deg_, -kTiltStepDeg, -kTiltMaxDeg, kTiltMaxDeg); return accel();
    case Key::tilt_right: roll_deg_ = step(roll_deg_, kTiltStepDeg, -kTiltMaxDeg, kTiltMaxDeg); return accel();
    case Key::tilt_left: roll_deg_ = step(roll_deg_, -kTiltStepDeg, -kTiltMaxDeg, kTiltMaxDeg); return accel();
    case Key::toggle_c: c_ = !c_; return buttons();
    case Key::toggle_z: z_ = !z_; return buttons();
    case Key::centre:
      x_ = y_ = kStickCentre;
      return stick();
    case Key::level:
      pitch_deg_ = roll_deg_ = 0;
      return accel();
    case Key::toggle_plug:
      plugged_ = !plugged_;
      if (plugged_) return Plug{};
      return Unplug{};
  }
  return stick();
}

}  // namespace sim::scenario
