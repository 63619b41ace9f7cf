// The servo tests' board: the shared one after SystemInit (168 MHz core, timers on APB1 at
// 84 MHz and on APB2 at 168 MHz), failing a test on any finding of the models.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "devices/servo.h"
#include "tests/support/board_test.h"

namespace servo_test {

constexpr int kPortA = 0, kPortB = 1, kPortC = 2, kPortD = 3, kPortE = 4, kPortF = 5, kPortH = 7, kPortI = 8;

class ServoBoard : public test_support::BoardTest<> {
 protected:
  void SetUp() override {
    ASSERT_EQ(board.rcc().apb1_timer_hz(), 84'000'000u);
    ASSERT_EQ(board.rcc().apb2_timer_hz(), 168'000'000u);
  }
};

// Byte-wise equality of two records (they hold no padding that the code writes).
template <typename T>
bool same_bytes(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

}  // namespace servo_test
