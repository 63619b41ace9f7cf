// The servo code of the firmware image, run by the emulated core on the board models: the
// pulses the six servo pins show, as a servo on each pin measures them.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "board/stm32f407.h"
#include "cpu/emulator.h"
#include "devices/servo.h"

namespace sim {
namespace {

// VORN_SERVO_t as the image lays it out (the firmware header asserts these offsets).
constexpr uint32_t kServoRecordSize = 56, kDegreesOffset = 48, kMicrosOffset = 52;
constexpr uint32_t kTim4 = 0x40000800u, kTim5 = 0x40000C00u, kTim8 = 0x40010400u;
constexpr Picos kFrame = ms(20);

class ServoOnTheImage : public ::testing::Test {
 protected:
  Stm32f407 chip;
  std::unique_ptr<Emulator> cpu;

  void SetUp() override {
    cpu = std::make_unique<Emulator>(chip, QUILMOR_IMAGE);
    // Reset_Handler brings the clock tree up (SystemInit) and stops at main's entry; the core
    // then stays there while the calls below run.
    ASSERT_EQ(cpu->run_to("main", ms(100)).reason, StopReason::kBreakpoint);
    ASSERT_EQ(chip.rcc().apb1_timer_hz(), 84'000'000u);
  }
  void TearDown() override { EXPECT_TRUE(chip.diagnostics().empty()) << chip.diagnostics().describe(); }

  uint32_t call_ok(const char* function, const std::vector<Arg>& args) {
    const CallResult r = cpu->call(function, args);
    EXPECT_TRUE(r.ok) << function << ": " << r.error;
    return r.r0;
  }
  void run_for(Picos t) { chip.clock().advance_to(chip.clock().now() + t); }
};

TEST_F(ServoOnTheImage, ElbowAtNinetyDegreesIs1400MicrosAt50Hz) {
  const uint32_t record = cpu->scratch_alloc(kServoRecordSize);
  Servo elbow(chip.clock(), chip.gpio(3).pin(12));
  ASSERT_EQ(call_ok("VORN_SERVO_Init", {Arg::ptr(record), Arg::u32(kTim4), Arg::u32(0), Arg::u32(1)}), 0u);
  ASSERT_EQ(call_ok("VORN_SERVO_SetDegrees", {Arg::ptr(record), Arg::f32(90.0f)}), 0u);
  run_for(3 * kFrame);
  EXPECT_NEAR(elbow.pulse_us(), 1400.0, 1.0);
  EXPECT_NEAR(elbow.frequency_hz(), 50.0, 0.01);
  EXPECT_EQ(cpu->read_f32(record + kDegreesOffset), 90.0f);
  EXPECT_EQ(cpu->read_u32(record + kMicrosOffset) & 0xFFFFu, 1400u);

  // An angle past the frame is refused; the pin and the record keep 90 degrees.
  EXPECT_EQ(call_ok("VORN_SERVO_SetDegrees", {Arg::ptr(record), Arg::f32(2000.0f)}), 1u);
  run_for(3 * kFrame);
  EXPECT_NEAR(elbow.pulse_us(), 1400.0, 1.0);
  EXPECT_EQ(cpu->read_f32(record + kDegreesOffset), 90.0f);
}

TEST_F(ServoOnTheImage, TheSixArmPinsShowTheirAngles) {
  struct Joint {
    uint32_t tim, channel, pack;
    int port, pin;
    float degrees;
  };
  const Joint joints[] = {
      {kTim5, 0, 0, 0, 0, 0.0f},    {kTim5, 1, 0, 0, 1, 45.0f},   {kTim4, 0, 1, 3, 12, 90.0f},
      {kTim4, 1, 1, 3, 13, 180.0f}, {kTim8, 0, 0, 2, 6, 137.0f},  {kTim8, 1, 0, 2, 7, 12.0f},
  };
  std::vector<std::unique_ptr<Servo>> meters;
  std::vector<uint32_t> records;
  for (const Joint& j : joints) {
    records.push_back(cpu->scratch_alloc(kServoRecordSize));
    meters.push_back(std::make_unique<Servo>(chip.clock(), chip.gpio(j.port).pin(j.pin)));
    ASSERT_EQ(call_ok("VORN_SERVO_Init", {Arg::ptr(records.back()), Arg::u32(j.tim), Arg::u32(j.channel),
                                          Arg::u32(j.pack)}),
              0u);
  }
  for (size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(call_ok("VORN_SERVO_SetDegrees", {Arg::ptr(records[i]), Arg::f32(joints[i].degrees)}), 0u);
  }
  run_for(3 * kFrame);
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(meters[i]->pulse_us(), 500.0 + 10.0 * joints[i].degrees, 1.0);
    EXPECT_NEAR(meters[i]->frequency_hz(), 50.0, 0.01);
  }
}

}  // namespace
}  // namespace sim
