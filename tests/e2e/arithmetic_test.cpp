// The joint arithmetic as the image computes it on the Cortex-M4F: each single-precision step
// rounded on its own, none fused into a multiply-add.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "board/stm32f407.h"
#include "cpu/emulator.h"

namespace {

class TargetArithmetic : public ::testing::Test {
 protected:
  TargetArithmetic() : cpu_(chip_, QUILMOR_IMAGE) {}

  void SetUp() override {
    // Up to the control loop: clocks, FPU access, servos and display set up as on the arm.
    const sim::RunResult r = cpu_.run_to("nunchuk_Update", sim::ms(500));
    ASSERT_EQ(r.reason, sim::StopReason::kBreakpoint) << (cpu_.fault() ? cpu_.fault()->describe() : "");
  }

  int call_int(const char* function, const std::vector<sim::Arg>& args) {
    const sim::CallResult r = cpu_.call(function, args);
    EXPECT_TRUE(r.ok) << function << ": " << r.error;
    return r.i32();
  }

  sim::Stm32f407 chip_;
  sim::Emulator cpu_;
};

TEST_F(TargetArithmetic, MapEndsAndThresholds) {
  using sim::Arg;
  const struct {
    int value, oMin, oMax, dMin, dMax, expected;
  } cases[] = {
      // 246 x (-4/246 in float) is -3.9999998, plus 2 is -1.9999998: truncated to -1.
      {123, -123, 123, 2, -2, -1},
      {-123, -123, 123, 2, -2, 2},
      {0, -123, 123, 2, -2, 0},
      {123, -123, 123, -2, 2, 1},
      {-123, -123, 123, -2, 2, -2},
      {65, 10, 65, 0, 2, 1},
      {38, 10, 65, 0, 2, 1},
      {37, 10, 65, 0, 2, 0},
      {65, -65, 65, 1, -1, -1},
      {-65, -65, 65, 1, -1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_int("map", {Arg::i32(c.value), Arg::i32(c.oMin), Arg::i32(c.oMax), Arg::i32(c.dMin), Arg::i32(c.dMax)}),
              c.expected)
        << "map(" << c.value << ", " << c.oMin << ", " << c.oMax << ", " << c.dMin << ", " << c.dMax << ")";
  }
  EXPECT_EQ(call_int("normalizeValue", {Arg::i32(4), Arg::i32(5), Arg::i32(120)}), 5);
  EXPECT_EQ(call_int("normalizeValue", {Arg::i32(121), Arg::i32(5), Arg::i32(120)}), 120);
  EXPECT_EQ(call_int("normalizeValue", {Arg::i32(60), Arg::i32(5), Arg::i32(120)}), 60);
}

// The servo record keeps the angle it was given and, right after it, the pulse width: find the
// angle's bit pattern in the record and read the 16-bit width that follows.
std::optional<uint16_t> micros_after_degrees(sim::Emulator& cpu, uint32_t record, uint32_t size, float degrees) {
  const std::vector<uint8_t> bytes = cpu.read_bytes(record, size);
  uint32_t pattern;
  std::memcpy(&pattern, &degrees, sizeof pattern);
  for (uint32_t off = 0; off + 6 <= size; off += 4) {
    uint32_t word;
    std::memcpy(&word, &bytes[off], sizeof word);
    if (word == pattern) return static_cast<uint16_t>(bytes[off + 4] | (bytes[off + 5] << 8));
  }
  return std::nullopt;
}

TEST_F(TargetArithmetic, ServoPulseRoundsEachStepSeparately) {
  // 46.6 / 180 x 1800 is 465.99997 in float, + 500 rounds to exactly 966; fused into one
  // multiply-add the sum would stay 965.99994 and truncate to 965.
  const struct {
    float degrees;
    uint16_t micros;
  } cases[] = {{46.6f, 966}, {90.0f, 1400}, {45.5f, 955}, {179.99f, 2299}, {0.1f, 501}, {175.0f, 2250}};
  const auto claw = cpu_.image().find("Claw");
  ASSERT_TRUE(claw.has_value());
  for (const auto& c : cases) {
    const sim::CallResult r = cpu_.call("VORN_SERVO_SetDegrees", {sim::Arg::ptr(claw->value), sim::Arg::f32(c.degrees)});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(micros_after_degrees(cpu_, claw->value, claw->size, c.degrees), c.micros) << c.degrees << " degrees";
  }
}

}  // namespace
