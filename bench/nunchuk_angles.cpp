// Cost on the target of what one Nunchuk report costs the control loop: the double-precision
// pitch and roll (software floating point on the single-precision FPU), the decode, and the
// bus time of one request and one report read at 100 kHz. Runs the image on the board models.
#include <cstdio>
#include <string>
#include <vector>

#include "board/arm_board.h"
#include "cpu/emulator.h"
#include "stm32f4xx.h"

namespace {

// Instructions (one a cycle on the emulated core) that one call takes.
uint64_t cost(sim::Emulator& cpu, const char* function, const std::vector<sim::Arg>& args) {
  const uint64_t before = cpu.instructions();
  const sim::CallResult r = cpu.call(function, args);
  if (!r.ok) std::fprintf(stderr, "%s: %s\n", function, r.error.c_str());
  return cpu.instructions() - before;
}

}  // namespace

int main() {
  sim::ArmBoard board;
  sim::Emulator cpu(board.chip(), QUILMOR_IMAGE);
  cpu.set_fast_forward(false);
  if (cpu.run_to("main", sim::ms(500)).reason != sim::StopReason::kBreakpoint) {
    std::fprintf(stderr, "the image did not reach main\n");
    return 1;
  }
  cpu.call("nunchuk_Init", {sim::Arg::u32(I2C1_BASE), sim::Arg::u32(0xA4), sim::Arg::u32(0), sim::Arg::u32(100000)});
  board.nunchuk().set_accel(460, 540, 660);

  const sim::Picos t0 = board.clock().now();
  const uint64_t request = cost(cpu, "nunchuk_SendZero", {});
  const sim::Picos t1 = board.clock().now();
  const uint64_t update = cost(cpu, "nunchuk_Update", {});
  const sim::Picos t2 = board.clock().now();
  const uint64_t pitch = cost(cpu, "nunchuk_GetPitch", {});
  const uint64_t roll = cost(cpu, "nunchuk_GetRoll", {});
  const uint64_t joystick = cost(cpu, "nunchuk_GetJoystickX", {});

  std::printf("nunchuk on the image (168 MHz, I2C1 at 100 kHz):\n");
  std::printf("  nunchuk_SendZero   %8llu cycles  %7.1f us\n", static_cast<unsigned long long>(request),
              sim::to_us(t1 - t0));
  std::printf("  nunchuk_Update     %8llu cycles  %7.1f us\n", static_cast<unsigned long long>(update),
              sim::to_us(t2 - t1));
  std::printf("  nunchuk_GetPitch   %8llu cycles  %7.2f us\n", static_cast<unsigned long long>(pitch),
              pitch / 168.0);
  std::printf("  nunchuk_GetRoll    %8llu cycles  %7.2f us\n", static_cast<unsigned long long>(roll),
              roll / 168.0);
  std::printf("  nunchuk_GetJoystickX %6llu cycles\n", static_cast<unsigned long long>(joystick));
  return 0;
}
