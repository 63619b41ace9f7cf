#include "stm32f407.h"

namespace sim {
namespace {
// RM0090 table 1 (memory map); the core's system control space (ARMv7-M ARM B3.2).
constexpr uint32_t kGpioBase = 0x40020000u, kGpioStride = 0x400u;
constexpr uint32_t kI2cBase = 0x40005400u, kI2cStride = 0x400u;
constexpr unsigned kApb1enrI2c1En = 21;  // I2C2EN and I2C3EN follow
constexpr uint32_t kRccBase = 0x40023800u, kFlashBase = 0x40023C00u, kPwrBase = 0x40007000u;
constexpr uint32_t kSysTickBase = 0xE000E010u, kSysTickSize = 0x10u;
constexpr uint32_t kNvicBase = 0xE000E100u, kNvicSize = 0x400u;  // ISER..IPR; STIR at 0xE000EF00
}  // namespace

Stm32f407::Stm32f407() {
  for (int port = 0; port < kGpioPorts; ++port) {
    gpio_[port] = std::make_unique<Gpio>(port, clock_, diagnostics_, ClockGate(rcc_.ahb1enr(), port));
    bus_.map(kGpioBase + port * kGpioStride, kGpioStride, *gpio_[port]);
  }
  for (int n = 1; n <= 3; ++n) {
    i2c_[n - 1] = std::make_unique<I2c>(
        n, clock_, diagnostics_, ClockGate(rcc_.apb1enr(), kApb1enrI2c1En + n - 1),
        [this] { return rcc_.pclk1_hz(); });
    bus_.map(kI2cBase + (n - 1) * kI2cStride, kI2cStride, *i2c_[n - 1]);
  }
  bus_.map(kRccBase, 0x400, rcc_);
  bus_.map(kFlashBase, 0x400, flash_);
  bus_.map(kPwrBase, 0x400, pwr_);
  bus_.map(kSysTickBase, kSysTickSize, systick_);
  bus_.map(kNvicBase, kNvicSize, nvic_);
  bus_.map(Scb::kBase, Scb::kSize, scb_);
  add_timers();
}

void Stm32f407::reset() {
  // What the pending events declared rested on the chip as it was (their lines, pins, phases).
  clock_.widen_all();
  // The clock tree first: the others read their kernel clocks from it as they reset.
  rcc_.reset();
  flash_.reset();
  pwr_.reset();
  scb_.reset();
  nvic_.reset();
  systick_.reset();
  for (auto& port : gpio_) port->reset();
  for (auto& timer : tim_) timer->reset();
  for (auto& bus : i2c_) bus->reset();
}

// The timers on their buses, and their channel outputs on the pins that the alternate-function
// map gives them (DS8626 table 9: AF1 TIM1/TIM2, AF2 TIM3-5, AF3 TIM8-11, AF9 TIM12-14).
void Stm32f407::add_timers() {
  struct TimerSlot {
    uint32_t base;
    bool apb2;
    unsigned enable_bit;
  };
  static constexpr TimerSlot kSlots[kTimers] = {
      {0x40010000u, true, 0},  {0x40000000u, false, 0}, {0x40000400u, false, 1}, {0x40000800u, false, 2},
      {0x40000C00u, false, 3}, {0x40001000u, false, 4}, {0x40001400u, false, 5}, {0x40010400u, true, 1},
      {0x40014000u, true, 16}, {0x40014400u, true, 17}, {0x40014800u, true, 18}, {0x40001800u, false, 6},
      {0x40001C00u, false, 7}, {0x40002000u, false, 8},
  };
  for (int n = 1; n <= kTimers; ++n) {
    const TimerSlot slot = kSlots[n - 1];
    ClockGate gate(slot.apb2 ? rcc_.apb2enr() : rcc_.apb1enr(), slot.enable_bit);
    Timer::KernelHz hz = [this, slot] { return slot.apb2 ? rcc_.apb2_timer_hz() : rcc_.apb1_timer_hz(); };
    tim_[n - 1] = std::make_unique<Timer>(n, clock_, diagnostics_, std::move(gate), std::move(hz));
    bus_.map(slot.base, 0x400, *tim_[n - 1]);
  }
  rcc_.on_clock_change([this] {
    for (auto& timer : tim_) timer->clock_changed();
  });

  struct Route {
    int timer, channel;
    char port;
    int pin;
    unsigned af;
  };
  static constexpr Route kRoutes[] = {
      {1, 1, 'A', 8, 1},   {1, 1, 'E', 9, 1},   {1, 2, 'A', 9, 1},   {1, 2, 'E', 11, 1},  {1, 3, 'A', 10, 1},
      {1, 3, 'E', 13, 1},  {1, 4, 'A', 11, 1},  {1, 4, 'E', 14, 1},  {2, 1, 'A', 0, 1},   {2, 1, 'A', 5, 1},
      {2, 1, 'A', 15, 1},  {2, 2, 'A', 1, 1},   {2, 2, 'B', 3, 1},   {2, 3, 'A', 2, 1},   {2, 3, 'B', 10, 1},
      {2, 4, 'A', 3, 1},   {2, 4, 'B', 11, 1},  {3, 1, 'A', 6, 2},   {3, 1, 'B', 4, 2},   {3, 1, 'C', 6, 2},
      {3, 2, 'A', 7, 2},   {3, 2, 'B', 5, 2},   {3, 2, 'C', 7, 2},   {3, 3, 'B', 0, 2},   {3, 3, 'C', 8, 2},
      {3, 4, 'B', 1, 2},   {3, 4, 'C', 9, 2},   {4, 1, 'B', 6, 2},   {4, 1, 'D', 12, 2},  {4, 2, 'B', 7, 2},
      {4, 2, 'D', 13, 2},  {4, 3, 'B', 8, 2},   {4, 3, 'D', 14, 2},  {4, 4, 'B', 9, 2},   {4, 4, 'D', 15, 2},
      {5, 1, 'A', 0, 2},   {5, 1, 'H', 10, 2},  {5, 2, 'A', 1, 2},   {5, 2, 'H', 11, 2},  {5, 3, 'A', 2, 2},
      {5, 3, 'H', 12, 2},  {5, 4, 'A', 3, 2},   {5, 4, 'I', 0, 2},   {8, 1, 'C', 6, 3},   {8, 1, 'I', 5, 3},
      {8, 2, 'C', 7, 3},   {8, 2, 'I', 6, 3},   {8, 3, 'C', 8, 3},   {8, 3, 'I', 7, 3},   {8, 4, 'C', 9, 3},
      {8, 4, 'I', 2, 3},   {9, 1, 'A', 2, 3},   {9, 1, 'E', 5, 3},   {9, 2, 'A', 3, 3},   {9, 2, 'E', 6, 3},
      {10, 1, 'B', 8, 3},  {10, 1, 'F', 6, 3},  {11, 1, 'B', 9, 3},  {11, 1, 'F', 7, 3},  {12, 1, 'B', 14, 9},
      {12, 1, 'H', 6, 9},  {12, 2, 'B', 15, 9}, {12, 2, 'H', 9, 9},  {13, 1, 'A', 6, 9},  {13, 1, 'F', 8, 9},
      {14, 1, 'A', 7, 9},  {14, 1, 'F', 9, 9},
  };
  std::array<Reach, kTimers> pins{};
  for (const Route& r : kRoutes) {
    gpio(r.port - 'A').connect_alternate(r.pin, r.af, tim(r.timer).output(r.channel));
    pins[r.timer - 1] |= gpio(r.port - 'A').reach();
  }
  for (int n = 1; n <= kTimers; ++n) tim(n).set_match_reach(pins[n - 1], rcc_.reach());
}

}  // namespace sim
