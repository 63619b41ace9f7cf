// The start-up's wait for the crystal, counted on the bus: the reads of RCC CR that follow the
// write turning HSE on, up to the next access elsewhere (the polls and the read that decides).
#pragma once

#include <cstdint>

#include "core/bus.h"
#include "stm32f4xx.h"

namespace startup_test {

class HsePollCounter {
 public:
  explicit HsePollCounter(sim::Bus& bus) : bus_(bus) {
    bus_.set_observer([this](const sim::BusAccess& a) {
      if (done_) return;
      if (a.address != kRccCr) {
        done_ = hse_on_;
      } else if (a.write && (a.value & RCC_CR_HSEON)) {
        hse_on_ = true;
      } else if (!a.write && hse_on_) {
        ++reads_;
      }
    });
  }
  ~HsePollCounter() { bus_.set_observer(nullptr); }
  HsePollCounter(const HsePollCounter&) = delete;
  HsePollCounter& operator=(const HsePollCounter&) = delete;

  uint64_t reads() const { return reads_; }

 private:
  static constexpr uint32_t kRccCr = RCC_BASE;  // CR is RCC's first register
  sim::Bus& bus_;
  bool hse_on_ = false, done_ = false;
  uint64_t reads_ = 0;
};

}  // namespace startup_test
