// The STM32F407 as the firmware sees it: one clock, one bus, and every peripheral model mapped
// at its address. Owns its models; devices outside the chip attach through ArmBoard.
#pragma once

#include <array>
#include <memory>

#include "../core/bus.h"
#include "../core/clock.h"
#include "../core/diagnostics.h"
#include "../periph/flash.h"
#include "../periph/gpio.h"
#include "../periph/i2c.h"
#include "../periph/nvic.h"
#include "../periph/pwr.h"
#include "../periph/rcc.h"
#include "../periph/tim.h"
#include "../periph/register_file.h"
#include "../periph/scb.h"
#include "../periph/systick.h"

namespace sim {

// A span of the address space.
struct MemoryRegion {
  uint32_t base = 0;
  uint32_t size = 0;
  // Whether all `n` bytes from `address` lie inside.
  constexpr bool contains(uint32_t address, uint32_t n = 1) const {
    return address - base < size && size - (address - base) >= n;
  }
  constexpr uint32_t end() const { return base + size; }
};

// Where the chip keeps its memories and its register blocks (RM0090 table 1, the Cortex-M4
// system address map): the one statement of it. The CPU maps what it finds here and sends every
// access to `peripherals` to the bus; any other address is a fault.
struct MemoryMap {
  MemoryRegion flash, flash_alias;  // 1 MB, also seen at 0 when booting from flash
  MemoryRegion sram, ccm;           // 128 KB SRAM (SRAM1 and SRAM2), 64 KB core-coupled RAM
  MemoryRegion system_memory;       // the boot ROM
  std::array<MemoryRegion, 3> peripherals;
  MemoryRegion gpio_ports;          // GPIOA to the last port, one block a port
  MemoryRegion scb;                 // the system control block, in the system control space
};

class Stm32f407 {
 public:
  static constexpr int kGpioPorts = 11;  // A..K
  static constexpr MemoryMap kMemoryMap = {
      .flash = {0x08000000u, 0x00100000u},
      .flash_alias = {0x00000000u, 0x00100000u},
      .sram = {0x20000000u, 0x00020000u},
      .ccm = {0x10000000u, 0x00010000u},
      .system_memory = {0x1FFF0000u, 0x00008000u},
      .peripherals = {{
          {0x40000000u, 0x00080000u},  // APB1, APB2, AHB1
          {0x50000000u, 0x00061000u},  // AHB2
          {0xE000E000u, 0x00001000u},  // system control space: SysTick, NVIC, SCB
      }},
      .gpio_ports = {0x40020000u, 0x400u * kGpioPorts},
      .scb = {Scb::kBase, Scb::kSize},
  };
  static constexpr const MemoryMap& memory_map() { return kMemoryMap; }

  Stm32f407();
  Stm32f407(const Stm32f407&) = delete;

  // What NRST does to the chip: every model back to its reset state and its own pending events
  // cancelled, while virtual time goes on and the findings so far are kept. The core itself is
  // the CPU emulator's to reset.
  void reset();
  Stm32f407& operator=(const Stm32f407&) = delete;

  Clock& clock() { return clock_; }
  Diagnostics& diagnostics() { return diagnostics_; }
  Bus& bus() { return bus_; }
  Rcc& rcc() { return rcc_; }
  Flash& flash() { return flash_; }
  Pwr& pwr() { return pwr_; }
  Scb& scb() { return scb_; }
  // Port by letter index: gpio(3) is GPIOD.
  Gpio& gpio(int port) { return *gpio_[port]; }
  // Timer by number: tim(4) is TIM4 (1..14).
  static constexpr int kTimers = 14;
  Timer& tim(int n) { return *tim_[n - 1]; }
  // By peripheral number: i2c(1) is I2C1.
  I2c& i2c(int n) { return *i2c_[n - 1]; }
  SysTickTimer& systick() { return systick_; }
  Nvic& nvic() { return nvic_; }

 private:
  Clock clock_;
  Diagnostics diagnostics_;
  Bus bus_{clock_, diagnostics_};
  Rcc rcc_{clock_, diagnostics_};
  Flash flash_{clock_, diagnostics_, rcc_};
  Pwr pwr_{clock_, diagnostics_, rcc_};
  Scb scb_{clock_, diagnostics_};
  std::array<std::unique_ptr<Gpio>, kGpioPorts> gpio_;
  std::array<std::unique_ptr<Timer>, kTimers> tim_;
  void add_timers();
  std::array<std::unique_ptr<I2c>, 3> i2c_;
  // The exception controller: device interrupts here, NMI/PendSV/SysTick pending in the SCB.
  Nvic nvic_{clock_, diagnostics_, scb_};
  SysTickTimer systick_{clock_, diagnostics_, [this] { nvic_.set_pending(Nvic::kSysTick); }};
};

}  // namespace sim
