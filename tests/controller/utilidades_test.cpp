// The rescaling and clamping that turn one reading into a joint's change per pass.
#include <gtest/gtest.h>

#include "utilidades.h"

namespace {

struct MapCase {
  int value, oMin, oMax, dMin, dMax;
  int expected;
};

// Ends and thresholds of the ranges the joints use. At 123 on a reversed -123..123 to 2..-2 the
// single-precision product and sum give -1.9999998, truncated to -1, whereas -123 gives exactly 2;
// exact arithmetic would give -2 and 2.
TEST(Map, EndsAndThresholdsOfTheJointRanges) {
  const MapCase cases[] = {
      {0, -123, 123, 2, -2, 0},    {-123, -123, 123, 2, -2, 2},  {123, -123, 123, 2, -2, -1},
      {123, -123, 123, -2, 2, 1},  {-123, -123, 123, -2, 2, -2}, {65, 10, 65, 0, 2, 1},
      {38, 10, 65, 0, 2, 1},       {37, 10, 65, 0, 2, 0},        {10, 10, 65, 0, 2, 0},
      {-65, -65, 65, 1, -1, 1},    {65, -65, 65, 1, -1, -1},     {64, -65, 65, 1, -1, 0},
      {-64, -65, 65, 1, -1, 0},    {0, 0, 10, 100, 200, 100},    {10, 0, 10, 100, 200, 200},
  };
  for (const MapCase& c : cases) {
    EXPECT_EQ(map(c.value, c.oMin, c.oMax, c.dMin, c.dMax), c.expected)
        << "map(" << c.value << ", " << c.oMin << ", " << c.oMax << ", " << c.dMin << ", " << c.dMax << ")";
  }
}

TEST(Map, OutsideTheSourceRangeIsNotBounded) {
  EXPECT_EQ(map(20, 0, 10, 0, 100), 200);
  EXPECT_EQ(map(-10, 0, 10, 0, 100), -100);
}

// The change per pass over every input a joint can see, as bands of equal change.
struct Band {
  int from, to, change;
};

void expect_bands(int oMin, int oMax, int dMin, int dMax, std::initializer_list<Band> bands) {
  for (const Band& b : bands) {
    for (int v = b.from; v <= b.to; ++v) {
      ASSERT_EQ(map(v, oMin, oMax, dMin, dMax), b.change) << "input " << v;
    }
  }
}

TEST(Map, JoystickChangeBands) {
  // Horizontal shoulder: reversed, step 2.
  expect_bands(-123, 123, 2, -2, {{-123, -123, 2}, {-122, -62, 1}, {-61, 61, 0}, {62, 123, -1}});
  // Elbow: step 2.
  expect_bands(-123, 123, -2, 2, {{-123, -123, -2}, {-122, -62, -1}, {-61, 61, 0}, {62, 123, 1}});
}

TEST(Map, TiltChangeBands) {
  // Vertical shoulder with C and Z held: reversed, step 1; only the very ends move it.
  expect_bands(-65, 65, 1, -1, {{-65, -65, 1}, {-64, 64, 0}, {65, 65, -1}});
  // Wrist joints on the magnitude beyond the dead zone, step 2.
  expect_bands(10, 65, 0, 2, {{10, 37, 0}, {38, 65, 1}});
}

TEST(NormalizeValue, ClampsToTheRange) {
  struct Case {
    int value, min, max, expected;
  };
  const Case cases[] = {
      {4, 5, 120, 5},   {5, 5, 120, 5},       {60, 5, 120, 60},     {120, 5, 120, 120},
      {121, 5, 120, 120}, {181, 65, 175, 175}, {-1, 0, 90, 0},      {-2147483647 - 1, 0, 180, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeValue(c.value, c.min, c.max), c.expected)
        << "normalizeValue(" << c.value << ", " << c.min << ", " << c.max << ")";
  }
}

}  // namespace
