// Reset and clock control (RM0090 section 7): oscillators, PLL, system clock switch, bus
// prescalers and the peripheral clock enables; the clock tree it describes.
#pragma once

#include <cstdint>

#include "../core/clock.h"
#include "../core/diagnostics.h"
#include "../core/peripheral.h"

namespace sim {

class Rcc : public WordPeripheral {
 public:
  Rcc(Clock& clock, Diagnostics& diagnostics);

  uint32_t ahb1enr() const { return ahb1enr_; }
  uint32_t apb1enr() const { return apb1enr_; }
  uint32_t apb2enr() const { return apb2enr_; }

  // The clock tree as the registers describe it, in Hz.
  uint32_t sysclk_hz() const;
  uint32_t hclk_hz() const;
  uint32_t pclk1_hz() const;
  uint32_t pclk2_hz() const;
  // Timer kernel clocks: twice the bus clock when the bus prescaler is not 1.
  uint32_t apb1_timer_hz() const;
  uint32_t apb2_timer_hz() const;

 protected:
  uint32_t read_word(uint32_t offset) override;
  void write_word(uint32_t offset, uint32_t value, uint32_t mask) override;

 private:
  Clock& clock_;
  Diagnostics& diagnostics_;
  uint32_t cr_ = 0x00000083u;  // HSION, HSIRDY, HSITRIM 16
  uint32_t pllcfgr_ = 0x24003010u;
  uint32_t cfgr_ = 0, cir_ = 0;
  uint32_t ahb1enr_ = 0x00100000u, apb1enr_ = 0, apb2enr_ = 0;
};

}  // namespace sim
