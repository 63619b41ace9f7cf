#include "stm32f407.h"

namespace sim {
namespace {
// RM0090 table 1 (memory map); the core's system control space (ARMv7-M ARM B3.2).
constexpr uint32_t kGpioBase = 0x40020000u, kGpioStride = 0x400u;
constexpr uint32_t kRccBase = 0x40023800u, kFlashBase = 0x40023C00u, kPwrBase = 0x40007000u;
constexpr uint32_t kSysTickBase = 0xE000E010u, kSysTickSize = 0x10u;
constexpr uint32_t kNvicBase = 0xE000E100u, kNvicSize = 0x400u;  // ISER..IPR; STIR at 0xE000EF00
}  // namespace

Stm32f407::Stm32f407() {
  for (int port = 0; port < kGpioPorts; ++port) {
    gpio_[port] = std::make_unique<Gpio>(port, clock_, diagnostics_, [this, port] {
      return (rcc_.ahb1enr() >> port) & 1u;
    });
    bus_.map(kGpioBase + port * kGpioStride, kGpioStride, *gpio_[port]);
  }
  bus_.map(kRccBase, 0x400, rcc_);
  bus_.map(kFlashBase, 0x400, flash_);
  bus_.map(kPwrBase, 0x400, pwr_);
  bus_.map(kSysTickBase, kSysTickSize, systick_);
  bus_.map(kNvicBase, kNvicSize, nvic_);
  bus_.map(Scb::kBase, Scb::kSize, scb_);
}

}  // namespace sim
