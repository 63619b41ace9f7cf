// A board with the firmware attached and the clock tree that SystemInit sets up (168 MHz core,
// timers on APB1 at 84 MHz and on APB2 at 168 MHz).
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "board/host_attachment.h"
#include "board/stm32f407.h"
#include "devices/servo.h"
#include "system_stm32f4xx.h"

namespace servo_test {

constexpr int kPortA = 0, kPortB = 1, kPortC = 2, kPortD = 3, kPortE = 4, kPortF = 5, kPortH = 7, kPortI = 8;

class ClockedBoard : public ::testing::Test {
 protected:
  sim::Stm32f407 board;
  sim::HostAttachment attachment{board};

  void SetUp() override {
    SystemInit();
    ASSERT_EQ(board.rcc().apb1_timer_hz(), 84'000'000u);
    ASSERT_EQ(board.rcc().apb2_timer_hz(), 168'000'000u);
    board.diagnostics().clear();
  }
  void TearDown() override { EXPECT_TRUE(board.diagnostics().empty()) << board.diagnostics().describe(); }

  void run_for(sim::Picos t) { board.clock().advance_to(board.clock().now() + t); }
  sim::Signal& pin(int port, int n) { return board.gpio(port).pin(n); }
};

// Byte-wise equality of two records (they hold no padding that the code writes).
template <typename T>
bool same_bytes(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

}  // namespace servo_test
