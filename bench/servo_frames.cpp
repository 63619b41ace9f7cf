// Six servos sweeping on the timer model for a minute of virtual time: how fast the
// event-driven timers and the pulse meters run compared with real time.
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "devices/servo.h"
#include "tests/support/attached_board.h"
#include "vorn_stm32f4_servo.h"

int main() {
  test_support::ClockedBoard clocked;
  sim::Stm32f407& board = clocked.board;

  struct Joint {
    TIM_TypeDef* tim;
    VORN_PWM_Channel_t channel;
    VORN_PWM_PinsPack_t pack;
    int port, pin;
  };
  const Joint joints[] = {
      {TIM5, VORN_PWM_Channel_1, VORN_PWM_PinsPack_1, 0, 0}, {TIM5, VORN_PWM_Channel_2, VORN_PWM_PinsPack_1, 0, 1},
      {TIM4, VORN_PWM_Channel_1, VORN_PWM_PinsPack_2, 3, 12}, {TIM4, VORN_PWM_Channel_2, VORN_PWM_PinsPack_2, 3, 13},
      {TIM8, VORN_PWM_Channel_1, VORN_PWM_PinsPack_1, 2, 6}, {TIM8, VORN_PWM_Channel_2, VORN_PWM_PinsPack_1, 2, 7},
  };
  VORN_SERVO_t servos[6] = {};
  std::vector<std::unique_ptr<sim::Servo>> meters;
  uint64_t frames = 0;
  for (int i = 0; i < 6; ++i) {
    VORN_SERVO_Init(&servos[i], joints[i].tim, joints[i].channel, joints[i].pack);
    meters.push_back(std::make_unique<sim::Servo>(board.clock(), board.gpio(joints[i].port).pin(joints[i].pin)));
    meters.back()->on_frame([&](const sim::ServoFrame&) { ++frames; });
  }

  constexpr int kSeconds = 60;
  constexpr sim::Picos kPass = sim::ms(50);  // one control-loop pass
  const auto start = std::chrono::steady_clock::now();
  int angle = 0, step = 3;
  for (sim::Picos t = 0; t < sim::ms(1000 * kSeconds); t += kPass) {
    for (auto& s : servos) VORN_SERVO_SetDegrees(&s, static_cast<float>(angle));
    angle += step;
    if (angle <= 0 || angle >= 180) step = -step;
    board.clock().advance_to(board.clock().now() + kPass);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("servo_frames: %d s virtual in %.3f s wall (%.0fx real time), %llu frames measured\n", kSeconds,
              wall, kSeconds / wall, static_cast<unsigned long long>(frames));
  return board.diagnostics().empty() ? 0 : 1;
}
