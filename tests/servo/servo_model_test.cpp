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

// What the meter says of a line without pulses: nothing drives it, or it is held low or high.
TEST_F(ServoModel, SaysWhatALineWithoutPulsesDoes) {
  EXPECT_EQ(servo.line_state(), LineState::kLow);
  line.set(true);
  EXPECT_EQ(servo.line_state(), LineState::kHigh);
  line.set(false, true);
  EXPECT_EQ(servo.line_state(), LineState::kFloating);
  line.set(false, false);
  pulses(us(1500), ms(20), 2);
  EXPECT_EQ(servo.line_state(), LineState::kPulsing);
  EXPECT_STREQ(to_string(LineState::kFloating), "floating");
  EXPECT_STREQ(to_string(LineState::kPulsing), "pulsing");
}

// A line that floats carries no pulse from that very instant (not a signal-loss timeout
// later), and the level it keeps while nothing drives it is no edge.
TEST_F(ServoModel, AFloatingLineHasNoPulseAtOnce) {
  pulses(us(1200), ms(20), 3);
  ASSERT_DOUBLE_EQ(servo.pulse_us(), 1200.0);
  line.set(true);
  clock.advance_to(clock.now() + us(600));
  line.set_floating(true);  // released in the middle of a pulse, high
  EXPECT_EQ(servo.pulse_us(), 0.0);
  EXPECT_EQ(servo.period_us(), 0.0);
  EXPECT_EQ(servo.line_state(), LineState::kFloating);
  EXPECT_EQ(changes, (std::vector<double>{1200.0, 0.0}));
  const uint64_t frames = servo.frames();
  // Whatever the floating line shows is not a pulse.
  line.set(false);
  clock.advance_to(clock.now() + ms(1));
  line.set(true);
  clock.advance_to(clock.now() + us(800));
  line.set(false);
  EXPECT_EQ(servo.pulse_us(), 0.0);
  EXPECT_EQ(servo.frames(), frames);
  // Driven again, from low: the next whole pulse is measured.
  clock.advance_to(clock.now() + ms(5));
  line.set(false, false);
  EXPECT_EQ(servo.line_state(), LineState::kLow);
  pulses(us(900), ms(20), 2);
  EXPECT_DOUBLE_EQ(servo.pulse_us(), 900.0);
  EXPECT_EQ(changes, (std::vector<double>{1200.0, 0.0, 900.0}));
}

// A floating line that held low and is then driven high has risen: that edge opens a frame.
TEST_F(ServoModel, ADriverTakingAFloatingLineHighIsARisingEdge) {
  line.set(false, true);
  clock.advance_to(clock.now() + ms(3));
  line.set(true, false);
  clock.advance_to(clock.now() + us(1300));
  line.set(false);
  EXPECT_DOUBLE_EQ(servo.pulse_us(), 1300.0);
}

}  // namespace
}  // namespace sim
