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
    case Key::kStickLeft: x_ = step(x_, -kStickStep, 0, 255); return stick();
    case Key::kStickRight: x_ = step(x_, kStickStep, 0, 255); return stick();
    case Key::kStickDown: y_ = step(y_, -kStickStep, 0, 255); return stick();
    case Key::kStickUp: y_ = step(y_, kStickStep, 0, 255); return stick();
    case Key::kTiltForward: pitch_deg_ = step(pitch_deg_, kTiltStepDeg, -kTiltMaxDeg, kTiltMaxDeg); return accel();
    case Key::kTiltBack: pitch_deg_ = step(pitch_deg_, -kTiltStepDeg, -kTiltMaxDeg, kTiltMaxDeg); return accel();
    case Key::kTiltRight: roll_deg_ = step(roll_deg_, kTiltStepDeg, -kTiltMaxDeg, kTiltMaxDeg); return accel();
    case Key::kTiltLeft: roll_deg_ = step(roll_deg_, -kTiltStepDeg, -kTiltMaxDeg, kTiltMaxDeg); return accel();
    case Key::kToggleC: c_ = !c_; return buttons();
    case Key::kToggleZ: z_ = !z_; return buttons();
    case Key::kCentre:
      x_ = y_ = kStickCentre;
      return stick();
    case Key::kLevel:
      pitch_deg_ = roll_deg_ = 0;
      return accel();
    case Key::kTogglePlug:
      plugged_ = !plugged_;
      if (plugged_) return Plug{};
      return Unplug{};
  }
  return stick();
}

}  // namespace sim::scenario
