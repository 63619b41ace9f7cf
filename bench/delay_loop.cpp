// The image's Delay loop on the virtual board: core cycles one pass takes there (what the
// divisor of Delay's calibration must match), how long Delay(2000) lasts, and how fast the
// emulator runs the loop's stores in wall time.
#include <chrono>
#include <cstdio>

#include "board/stm32f407.h"
#include "cpu/emulator.h"

int main() {
  sim::Stm32f407 chip;
  sim::Emulator cpu(chip, QUILMOR_IMAGE);
  if (!cpu.run_to("main", sim::ms(200)).ok()) {
    std::fprintf(stderr, "delay_loop: the image did not reach main\n");
    return 1;
  }
  uint64_t loop_instructions = 0;
  auto call = [&](const char* fn, uint32_t arg) {
    const uint64_t cycles = chip.clock().cycles();
    const uint64_t instructions = cpu.instructions();
    const auto wall = std::chrono::steady_clock::now();
    const sim::CallResult r = cpu.call(fn, {sim::Arg::u32(arg)}, sim::ms(5000));
    if (!r.ok) std::fprintf(stderr, "delay_loop: %s(%u): %s\n", fn, arg, r.error.c_str());
    loop_instructions = cpu.instructions() - instructions;
    return std::pair{chip.clock().cycles() - cycles,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count()};
  };
  cpu.call("VORN_DELAY_Init", {});
  cpu.call("VORN_DELAY_DisableDelayTimer", {});  // no tick interrupts inside the measurement
  const uint32_t mult = cpu.read_u32(cpu.symbol("mult"));
  const uint32_t core_hz = cpu.read_u32(cpu.symbol("SystemCoreClock"));

  const auto [short_cycles, short_wall] = call("Delay", 1000);
  const auto [long_cycles, long_wall] = call("Delay", 21000);
  const uint64_t long_instructions = loop_instructions;
  const double passes = 20000.0 * mult;
  const double cycles_per_pass = static_cast<double>(long_cycles - short_cycles) / passes;
  cpu.call("VORN_DELAY_EnableDelayTimer", {});
  const auto [two_ms_cycles, two_ms_wall] = call("Delay", 2000);
  (void)short_wall;
  (void)two_ms_wall;

  std::printf("delay_loop: mult %u passes/us at %u Hz\n", mult, core_hz);
  std::printf("delay_loop: %.3f core cycles per pass on the virtual board\n", cycles_per_pass);
  std::printf("delay_loop: Delay(2000) lasts %.1f us of virtual time (tick running)\n",
              static_cast<double>(two_ms_cycles) * 1e6 / core_hz);
  std::printf("delay_loop: %.1f M instructions/s of wall time in the loop (Delay(21000): %.3f s, %.1fx real time)\n",
              static_cast<double>(long_instructions) / long_wall / 1e6, long_wall,
              static_cast<double>(long_cycles) / core_hz / long_wall);
  return 0;
}
