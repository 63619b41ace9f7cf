// A person playing the Nunchuk from a keyboard. Keys only press (a terminal reports no
// releases), so the stick stays where it was pushed, the tilt stays where it was set, and C and
// Z toggle. The tilt is physical: the accelerometer sees 1 g turned by the pitch and roll.
#pragma once

#include <cstdint>
#include <optional>

#include "scenario.h"

namespace sim::scenario {

class NunchukPad {
 public:
  enum class Key {
    kStickLeft, kStickRight, kStickUp, kStickDown,
    kTiltForward, kTiltBack, kTiltLeft, kTiltRight,
    kToggleC, kToggleZ, kCentre, kLevel, kTogglePlug,
  };

  // A stick push moves one axis by this many counts; the byte runs 0..255, 128 at rest.
  static constexpr int kStickStep = 32;
  static constexpr int kStickCentre = 128;
  // A tilt key turns the Nunchuk by this much, up to a quarter turn either way.
  static constexpr int kTiltStepDeg = 15;
  static constexpr int kTiltMaxDeg = 90;
  // Accelerometer: zero g reads near mid-scale (a real sensor's offset, never exactly 512);
  // 1 g is about 200 counts on the Nunchuk's sensor.
  static constexpr double kZeroG = 510.0;
  static constexpr double kCountsPerG = 200.0;

  // The action that brings the model to this pad's state, for each part of the report.
  Stick stick() const { return {static_cast<uint8_t>(x_), static_cast<uint8_t>(y_)}; }
  Accel accel() const;
  Buttons buttons() const { return {c_, z_}; }
  bool plugged() const { return plugged_; }
  int pitch_deg() const { return pitch_deg_; }  // positive: nose down
  int roll_deg() const { return roll_deg_; }    // positive: turned right

  // What the key changed, as the one action that tells the model.
  Action press(Key key);

 private:
  int x_ = kStickCentre, y_ = kStickCentre;
  int pitch_deg_ = 0, roll_deg_ = 0;
  bool c_ = false, z_ = false;
  bool plugged_ = true;
};

}  // namespace sim::scenario
