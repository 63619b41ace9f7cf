// The nested vectored interrupt controller (ARMv7-M ARM B3.4) at 0xE000E100: enable, pending,
// active and priority state of the STM32F407's 82 device interrupts. It is also where the CPU
// asks which exception to take: the pending state of NMI, PendSV and SysTick and the system
// handler priorities live in the SCB (ICSR, SHPR), which this model keeps in step with.
#pragma once

#include <bitset>
#include <cstdint>

#include "../core/clock.h"
#include "../core/diagnostics.h"
#include "../core/peripheral.h"
#include "scb.h"

namespace sim {

class Nvic : public WordPeripheral {
 public:
  static constexpr int kDeviceIrqs = 82;
  static constexpr int kFirstDeviceException = 16;
  static constexpr int kExceptions = kFirstDeviceException + kDeviceIrqs;
  // Exception numbers (IPSR values).
  static constexpr int kHardFault = 3, kSvCall = 11, kPendSv = 14, kSysTick = 15;
  // The STM32F4 implements the top four bits of every priority byte.
  static constexpr uint8_t kPriorityMask = 0xF0;

  Nvic(Clock& clock, Diagnostics& diagnostics, Scb& scb);
  // NRST: no device interrupt enabled, pending or active, every priority 0.
  void reset() override;

  // Pending state by exception number: device interrupts (16 + n), NMI, SVCall, PendSV, SysTick.
  void set_pending(int exception);
  void clear_pending(int exception);
  bool pending(int exception) const { return pending_.test(exception); }
  bool enabled(int exception) const { return enabled_.test(exception); }
  bool active(int exception) const { return active_.test(exception); }
  // Entry and return of an exception, as the CPU takes it.
  void activate(int exception);
  void deactivate(int exception);

  // Something pending that is also enabled: cheap enough to ask before every block.
  bool any_takeable() const { return (pending_ & enabled_).any(); }
  // The same, leaving `exception` aside.
  bool any_takeable_besides(int exception) const {
    auto candidates = pending_ & enabled_;
    candidates.reset(static_cast<size_t>(exception));
    return candidates.any();
  }
  // The pending, enabled exception of highest priority (lowest value, then lowest number), or 0.
  int highest_pending(uint8_t* priority) const;
  // Priority of any exception: the priority byte, or -2 (NMI) and -1 (HardFault).
  int priority(int exception) const;
  // ICSR's VECTACTIVE, RETTOBASE, VECTPENDING and ISRPENDING fields.
  uint32_t icsr_status() const;

 protected:
  uint32_t read_word(uint32_t offset) override;
  void write_word(uint32_t offset, uint32_t value, uint32_t mask) override;

 private:
  uint32_t bits_word(const std::bitset<kExceptions>& set, int word) const;
  template <typename F>
  void for_bits(int word, uint32_t value, F&& f);
  static bool in_scb(int exception) {
    return exception == static_cast<int>(Scb::kNmi) || exception == kPendSv || exception == kSysTick;
  }
  void sync_from_scb();

  Clock& clock_;
  Diagnostics& diagnostics_;
  Scb& scb_;
  std::bitset<kExceptions> pending_;  // NMI, PendSV and SysTick mirror the SCB's state
  std::bitset<kExceptions> enabled_;  // system exceptions are always enabled
  std::bitset<kExceptions> active_;
  uint8_t irq_priority_[kDeviceIrqs] = {};
};

}  // namespace sim
