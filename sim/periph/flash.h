// Flash interface (RM0090 section 3): ACR (wait states, prefetch, caches) and the key, status
// and control registers. The model checks the one rule that breaks a running system: the core
// clock must not exceed what the wait states allow (RM0090 table 10, 2.7 to 3.6 V: 0 WS up to
// 30 MHz, one more per further 30 MHz). Erasing and programming are not modelled.
// reset() is NRST: ACR 0 (no wait states, caches off), the control register locked again and
// OPTCR reloaded from the option bytes (never programmed here, so their factory values).
#pragma once

#include <cstdint>

#include "../core/clock.h"
#include "../core/diagnostics.h"
#include "../core/peripheral.h"
#include "rcc.h"

namespace sim {

class Flash : public WordPeripheral {
 public:
  // HCLK per wait state at 2.7-3.6 V (the Discovery board runs the chip at 3 V).
  static constexpr uint32_t kHzPerWaitState = 30'000'000u;

  Flash(Clock& clock, Diagnostics& diagnostics, Rcc& rcc);

  // NRST. The core clock is judged again at the next clock change or ACR write.
  void reset() override;

  uint32_t acr() const { return acr_; }
  unsigned latency() const { return acr_ & 7u; }
  // Wait states that HCLK `hz` needs.
  static unsigned required_wait_states(uint32_t hz) { return hz == 0 ? 0 : (hz - 1) / kHzPerWaitState; }

 protected:
  uint32_t read_word(uint32_t offset) override;
  void write_word(uint32_t offset, uint32_t value, uint32_t mask) override;

 private:
  void check();

  Clock& clock_;
  Diagnostics& diagnostics_;
  Rcc& rcc_;
  static constexpr uint32_t kCrReset = 0x80000000u;  // LOCK
  static constexpr uint32_t kOptcrReset = 0x0FFFAAEDu;
  uint32_t acr_ = 0;
  uint32_t sr_ = 0;
  uint32_t cr_ = kCrReset;
  uint32_t optcr_ = kOptcrReset;
  unsigned keys_seen_ = 0;  // of the unlock sequence
  bool too_slow_ = false;   // a violation is reported when it starts, not at every access
};

}  // namespace sim
