// A hobby servo on one pin: measures, in virtual time, each frame's high time and the time
// between frames, as the servo's input stage would. 500 us is 0 degrees, 10 us per degree.
// A line that stops pulsing (no rising edge, or stuck high, for kSignalLossTimeout) counts as
// no pulse: pulse_us() is 0 again. So does a line that floats (nothing drives it): the servo's
// input sees no edges, and the meter says the line floats rather than that it is low.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "../core/clock.h"
#include "../core/signal.h"

namespace sim {

// What the servo's input sees: pulses, or else a line held low, held high, or floating.
enum class LineState { kFloating, kLow, kHigh, kPulsing };
// "floating", "low", "high", "pulsing": as traces and views name it.
const char* to_string(LineState state);

struct ServoFrame {
  Picos start;       // rising edge that opened the frame
  double high_us;    // high time
  double period_us;  // rising edge to the next rising edge
};

class Servo {
 public:
  static constexpr Picos kSignalLossTimeout = ms(100);  // five 50 Hz frames
  static constexpr double kZeroDegreeUs = 500.0;
  static constexpr double kUsPerDegree = 10.0;
  // Changes smaller than this are timing jitter of the measurement, not a new command.
  static constexpr double kResolutionUs = 0.01;

  Servo(Clock& clock, Signal& line);
  Servo(const Servo&) = delete;
  Servo& operator=(const Servo&) = delete;

  // High time of the latest frame, in us; 0 when there is no pulse.
  double pulse_us() const;
  // Rising edge to rising edge of the latest complete frame, in us; 0 before the second edge.
  double period_us() const;
  double frequency_hz() const;
  // The angle that the pulse commands; 0 when there is no pulse.
  double degrees() const;
  bool has_pulse() const;
  uint64_t frames() const;
  // Pulsing while pulse_us() > 0; otherwise what the line does.
  LineState line_state() const;

  // Called with the new width (0 for a lost signal) whenever the measured pulse changes.
  void on_pulse_change(std::function<void(double us)> listener);
  // Called once per complete frame, at the rising edge that ends it.
  void on_frame(std::function<void(const ServoFrame&)> listener);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace sim
