// Power controller (RM0090 section 5) of the STM32F405/407: CR with the regulator scale (VOS,
// bit 14: scale 1 at reset, needed above 144 MHz) and CSR. Its registers answer only while
// RCC APB1ENR PWREN clocks it. Low-power modes and the PVD are kept as settings only.
// reset() is NRST: CR back to scale 1; in CSR the wake-up enable clears while the wake-up and
// standby flags (cleared only by a power-on reset or by software) and the backup regulator
// enable (backup domain) stay.
#pragma once

#include <cstdint>

#include "../core/clock.h"
#include "../core/diagnostics.h"
#include "../core/peripheral.h"
#include "rcc.h"

namespace sim {

class Pwr : public WordPeripheral {
 public:
  static constexpr uint32_t kScale2MaxHclkHz = 144'000'000u;

  Pwr(Clock& clock, Diagnostics& diagnostics, Rcc& rcc);

  // NRST. The regulator scale is judged again at the next clock change or CR write.
  void reset() override;

  uint32_t cr() const { return cr_; }
  bool scale1() const { return (cr_ & kVos) != 0; }

 protected:
  uint32_t read_word(uint32_t offset) override;
  void write_word(uint32_t offset, uint32_t value, uint32_t mask) override;

 private:
  static constexpr uint32_t kVos = 1u << 14;
  bool clocked() const;
  void check();

  Clock& clock_;
  Diagnostics& diagnostics_;
  Rcc& rcc_;
  uint32_t cr_ = kVos;
  uint32_t csr_ = 0;
  bool over_limit_ = false;
};

}  // namespace sim
