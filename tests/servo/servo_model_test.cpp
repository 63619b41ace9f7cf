// The servo model as an instrument: a hand-made waveform on a line, and what it reports.
#include <gtest/gtest.h>

#include <vector>

#include "core/clock.h"
#include "core/signal.h"
#include "devices/servo.h"

namespace sim {
namespace {

class ServoModel : public ::testing::Test {
 protected:
  Clock clock;
  Signal line;
  Servo servo{clock, line};
  std::vector<double> changes;

  void SetUp() override {
    servo.on_pulse_change([this](double us) { changes.push_back(us); });
  }
  // `count` frames of `high` within `period`, starting now.
  void pulses(Picos high, Picos period, int count) {
    for (int i = 0; i < count; ++i) {
      line.set(true);
      clock.advance_to(clock.now() + high);
      line.set(false);
      clock.advance_to(clock.now() + period - high);
    }
  }
};

TEST_F(ServoModel, MeasuresHighTimePeriodAndAngle) {
  EXPECT_FALSE(servo.has_pulse());
  EXPECT_EQ(servo.pulse_us(), 0.0);
  pulses(us(1400), ms(20), 3);
  EXPECT_DOUBLE_EQ(servo.pulse_us(), 1400.0);
  EXPECT_DOUBLE_EQ(servo.period_us(), 20000.0);
  EXPECT_DOUBLE_EQ(servo.frequency_hz(), 50.0);
  EXPECT_DOUBLE_EQ(servo.degrees(), 90.0);
  EXPECT_EQ(changes, std::vector<double>{1400.0});
  EXPECT_EQ(servo.frames(), 2u);  // the third frame closes at the next rising edge
}

TEST_F(ServoModel, ReportsEachChangeButNotTimingJitter) {
  pulses(us(500), ms(20), 2);
  pulses(us(500) + 3, ms(20), 2);  // 3 ps: below any servo's resolution
  pulses(us(2300), ms(20), 2);
  EXPECT_EQ(changes, (std::vector<double>{500.0, 2300.0}));
  EXPECT_DOUBLE_EQ(servo.degrees(), 180.0);
}

TEST_F(ServoModel, ALineThatStopsPulsingMeansNoPulse) {
  pulses(us(1000), ms(20), 3);
  clock.advance_to(clock.now() + Servo::kSignalLossTimeout);
  EXPECT_FALSE(servo.has_pulse());
  EXPECT_EQ(servo.pulse_us(), 0.0);
  EXPECT_EQ(servo.period_us(), 0.0);
  EXPECT_EQ(changes, (std::vector<double>{1000.0, 0.0}));
}

TEST_F(ServoModel, ALineStuckHighMeansNoPulse) {
  pulses(us(1000), ms(20), 3);
  line.set(true);
  clock.advance_to(clock.now() + Servo::kSignalLossTimeout + ms(1));
  EXPECT_FALSE(servo.has_pulse());
  // Pulsing again is measured afresh.
  line.set(false);
  pulses(us(1200), ms(20), 2);
  EXPECT_DOUBLE_EQ(servo.pulse_us(), 1200.0);
}

TEST_F(ServoModel, AServoPluggedInMidPulseWaitsForAWholeOne) {
  Signal late;
  late.set(true);
  Servo plugged(clock, late);
  clock.advance_to(clock.now() + us(700));
  late.set(false);
  EXPECT_FALSE(plugged.has_pulse());
  clock.advance_to(clock.now() + ms(19));
  late.set(true);
  clock.advance_to(clock.now() + us(900));
  late.set(false);
  EXPECT_DOUBLE_EQ(plugged.pulse_us(), 900.0);
}

}  // namespace
}  // namespace sim
