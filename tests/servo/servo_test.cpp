// Servos in degrees and microseconds: the record, and the pulse a servo on the pin measures.
#include <cmath>
#include <vector>

#include "board_fixture.h"
#include "vorn_stm32f4_servo.h"

namespace servo_test {
namespace {

constexpr sim::Picos kFrame = sim::ms(20);

class Servo : public ServoBoard {
 protected:
  VORN_SERVO_t s{};
  void init_elbow() {
    ASSERT_EQ(VORN_SERVO_Init(&s, TIM4, VORN_PWM_Channel_1, VORN_PWM_PinsPack_2), VORN_SERVO_Result_Ok);
  }
};

TEST_F(Servo, EveryWholeAngleIsFiveHundredPlusTenMicrosPerDegree) {
  init_elbow();
  for (int angle = 0; angle <= 180; ++angle) {
    ASSERT_EQ(VORN_SERVO_SetDegrees(&s, static_cast<float>(angle)), VORN_SERVO_Result_Ok);
    EXPECT_EQ(s.Micros, 500 + 10 * angle);
    EXPECT_EQ(s.Degrees, static_cast<float>(angle));
  }
}

TEST_F(Servo, DegreesAreTruncatedAfterSinglePrecisionSteps) {
  init_elbow();
  struct Case {
    float degrees;
    uint16_t micros;
  };
  const Case cases[] = {{45.5f, 955}, {179.99f, 2299}, {0.09f, 500}, {0.1f, 501},
                        {200.0f, 2500}, {-10.0f, 400}, {-60.0f, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.degrees);
    ASSERT_EQ(VORN_SERVO_SetDegrees(&s, c.degrees), VORN_SERVO_Result_Ok);
    EXPECT_EQ(s.Micros, c.micros);
    EXPECT_EQ(s.Degrees, c.degrees);
  }
}

TEST_F(Servo, AnAngleBeyondTheFrameIsRefusedAndTheRecordKeepsWhatThePinShows) {
  init_elbow();
  sim::Servo elbow(board.clock(), pin(kPortD, 12));
  ASSERT_EQ(VORN_SERVO_SetDegrees(&s, 30.0f), VORN_SERVO_Result_Ok);
  // 2000 degrees would be 20500 us; 6600 degrees would wrap to 964 us if narrowed to 16 bits.
  for (float degrees : {2000.0f, 6600.0f, 1e9f, std::nanf("")}) {
    SCOPED_TRACE(degrees);
    const uint32_t ccr = TIM4->CCR1;
    EXPECT_EQ(VORN_SERVO_SetDegrees(&s, degrees), VORN_SERVO_Result_Error);
    EXPECT_EQ(s.Degrees, 30.0f);
    EXPECT_EQ(s.Micros, 800);
    EXPECT_EQ(TIM4->CCR1, ccr);
    run_for(2 * kFrame);
    EXPECT_NEAR(elbow.pulse_us(), 800.0, 1.0);
  }
}

TEST_F(Servo, MicrosTableAndLimits) {
  init_elbow();
  struct Case {
    uint16_t micros;
    float degrees;
  };
  const Case cases[] = {{500, 0.0f}, {1400, 90.0f}, {2300, 180.0f}, {501, 0.1f}, {1955, 145.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.micros);
    ASSERT_EQ(VORN_SERVO_SetMicros(&s, c.micros), VORN_SERVO_Result_Ok);
    EXPECT_EQ(s.Micros, c.micros);
    EXPECT_EQ(s.Degrees, c.degrees);
  }
  const uint32_t ccr = TIM4->CCR1;
  for (uint16_t bad : {499, 2301, 0, 65535}) {
    EXPECT_EQ(VORN_SERVO_SetMicros(&s, bad), VORN_SERVO_Result_Error);
    EXPECT_EQ(s.Micros, 1955);
    EXPECT_EQ(s.Degrees, 145.5f);
    EXPECT_EQ(TIM4->CCR1, ccr);
  }
}

TEST_F(Servo, InitialisationFailures) {
  for (TIM_TypeDef* basic : {TIM6, TIM7}) {
    VORN_SERVO_t r{};
    EXPECT_EQ(VORN_SERVO_Init(&r, basic, VORN_PWM_Channel_1, VORN_PWM_PinsPack_1), VORN_SERVO_Result_Error);
    EXPECT_EQ(r.TIM, nullptr);
    EXPECT_EQ(r.Channel, 0);
    EXPECT_EQ(r.Pinspack, 0);
  }
  // A channel the one-channel TIM10 lacks: the timer is already running at 50 Hz.
  VORN_SERVO_t r{};
  EXPECT_EQ(VORN_SERVO_Init(&r, TIM10, VORN_PWM_Channel_3, VORN_PWM_PinsPack_1), VORN_SERVO_Result_Error);
  EXPECT_EQ(r.TIM, nullptr);
  EXPECT_TRUE(board.tim(10).counting());
  EXPECT_EQ(board.tim(10).prescaler_active(), 51u);
  EXPECT_EQ(board.tim(10).auto_reload_active(), 64614u);
  EXPECT_EQ(r.PWM.Frequency, 50u);
}

TEST_F(Servo, SettersOnANeverInitialisedRecordRefuseAndTouchNothing) {
  const uint64_t accesses = board.bus().access_count();
  EXPECT_EQ(VORN_SERVO_SetDegrees(&s, 90.0f), VORN_SERVO_Result_Error);
  EXPECT_EQ(VORN_SERVO_SetMicros(&s, 1500), VORN_SERVO_Result_Error);
  EXPECT_EQ(s.Micros, 0);
  EXPECT_EQ(s.Degrees, 0.0f);
  EXPECT_EQ(board.bus().access_count(), accesses);
}

TEST_F(Servo, NinetyDegreesOnTheElbowPinIs1400MicrosAt50Hz) {
  init_elbow();
  sim::Servo elbow(board.clock(), pin(kPortD, 12));
  run_for(3 * kFrame);
  EXPECT_FALSE(elbow.has_pulse()) << "no pulse before the first angle";
  ASSERT_EQ(VORN_SERVO_SetDegrees(&s, 90.0f), VORN_SERVO_Result_Ok);
  run_for(3 * kFrame);
  EXPECT_NEAR(elbow.pulse_us(), 1400.0, 1.0);
  EXPECT_NEAR(elbow.period_us(), 20000.0, 1.0);
  EXPECT_NEAR(elbow.frequency_hz(), 50.0, 0.01);
  EXPECT_NEAR(elbow.degrees(), 90.0, 0.1);
}

struct ArmPin {
  const char* joint;
  TIM_TypeDef* tim;
  VORN_PWM_Channel_t channel;
  VORN_PWM_PinsPack_t pack;
  int port, pin;
};
const ArmPin kArm[] = {
    {"shoulder horizontal PA0", TIM5, VORN_PWM_Channel_1, VORN_PWM_PinsPack_1, kPortA, 0},
    {"shoulder vertical PA1", TIM5, VORN_PWM_Channel_2, VORN_PWM_PinsPack_1, kPortA, 1},
    {"elbow PD12", TIM4, VORN_PWM_Channel_1, VORN_PWM_PinsPack_2, kPortD, 12},
    {"wrist vertical PD13", TIM4, VORN_PWM_Channel_2, VORN_PWM_PinsPack_2, kPortD, 13},
    {"wrist rotation PC6", TIM8, VORN_PWM_Channel_1, VORN_PWM_PinsPack_1, kPortC, 6},
    {"claw PC7", TIM8, VORN_PWM_Channel_2, VORN_PWM_PinsPack_1, kPortC, 7},
};

TEST_F(Servo, EveryArmPinShowsEveryWholeAngle) {
  for (const ArmPin& a : kArm) {
    SCOPED_TRACE(a.joint);
    VORN_SERVO_t joint{};
    ASSERT_EQ(VORN_SERVO_Init(&joint, a.tim, a.channel, a.pack), VORN_SERVO_Result_Ok);
    sim::Servo meter(board.clock(), pin(a.port, a.pin));
    for (int angle = 0; angle <= 180; ++angle) {
      ASSERT_EQ(VORN_SERVO_SetDegrees(&joint, static_cast<float>(angle)), VORN_SERVO_Result_Ok);
      run_for(2 * kFrame);  // the frame in progress, then a whole one at the new angle
      EXPECT_NEAR(meter.pulse_us(), 500.0 + 10.0 * angle, 1.0) << angle;
      EXPECT_NEAR(meter.frequency_hz(), 50.0, 0.01) << angle;
    }
  }
}

TEST_F(Servo, ANewAngleTakesEffectAtTheNextFrame) {
  init_elbow();
  sim::Servo elbow(board.clock(), pin(kPortD, 12));
  std::vector<sim::ServoFrame> frames;
  elbow.on_frame([&](const sim::ServoFrame& f) { frames.push_back(f); });
  ASSERT_EQ(VORN_SERVO_SetDegrees(&s, 10.0f), VORN_SERVO_Result_Ok);
  run_for(3 * kFrame);
  // Change while the pulse is high, and again in the low part of a frame.
  const sim::Picos frame_start = frames.back().start + sim::periods(64615ull * 26, 84'000'000);
  board.clock().advance_to(frame_start + sim::us(300));
  ASSERT_TRUE(pin(kPortD, 12).level());
  const size_t before_high_change = frames.size();
  ASSERT_EQ(VORN_SERVO_SetDegrees(&s, 170.0f), VORN_SERVO_Result_Ok);
  run_for(kFrame);
  board.clock().advance_to(frames.back().start + sim::ms(10));
  const size_t before_low_change = frames.size();
  ASSERT_EQ(VORN_SERVO_SetDegrees(&s, 45.0f), VORN_SERVO_Result_Ok);
  run_for(3 * kFrame);

  ASSERT_GE(frames.size(), before_low_change + 2);
  EXPECT_NEAR(frames[before_high_change].high_us, 600.0, 1.0) << "frame in progress keeps its pulse";
  EXPECT_NEAR(frames[before_high_change + 1].high_us, 2200.0, 1.0);
  EXPECT_NEAR(frames[before_low_change].high_us, 2200.0, 1.0);
  EXPECT_NEAR(frames[before_low_change + 1].high_us, 950.0, 1.0);
  for (const sim::ServoFrame& f : frames) EXPECT_NEAR(f.period_us, 20000.0, 1.0);
}

TEST_F(Servo, TwoServosOnOneTimerDoNotDisturbEachOther) {
  VORN_SERVO_t cubit{}, wrist{};
  ASSERT_EQ(VORN_SERVO_Init(&cubit, TIM4, VORN_PWM_Channel_1, VORN_PWM_PinsPack_2), VORN_SERVO_Result_Ok);
  ASSERT_EQ(VORN_SERVO_Init(&wrist, TIM4, VORN_PWM_Channel_2, VORN_PWM_PinsPack_2), VORN_SERVO_Result_Ok);
  sim::Servo pd12(board.clock(), pin(kPortD, 12)), pd13(board.clock(), pin(kPortD, 13));
  std::vector<double> cubit_widths;
  pd12.on_frame([&](const sim::ServoFrame& f) { cubit_widths.push_back(f.high_us); });
  ASSERT_EQ(VORN_SERVO_SetDegrees(&cubit, 30.0f), VORN_SERVO_Result_Ok);
  ASSERT_EQ(VORN_SERVO_SetDegrees(&wrist, 150.0f), VORN_SERVO_Result_Ok);
  run_for(3 * kFrame);
  for (int angle : {0, 180, 65, 175}) {
    ASSERT_EQ(VORN_SERVO_SetDegrees(&wrist, static_cast<float>(angle)), VORN_SERVO_Result_Ok);
    run_for(2 * kFrame);
    EXPECT_NEAR(pd13.pulse_us(), 500.0 + 10 * angle, 1.0);
  }
  EXPECT_EQ(cubit.PWM.CH_Init, 1u << 0);
  EXPECT_EQ(wrist.PWM.CH_Init, 1u << 1);
  ASSERT_GE(cubit_widths.size(), 10u);
  for (size_t i = 1; i < cubit_widths.size(); ++i) EXPECT_NEAR(cubit_widths[i], 800.0, 1.0) << i;
}

}  // namespace
}  // namespace servo_test
