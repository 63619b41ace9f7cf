// System control block of the Cortex-M4 (ARMv7-M ARM B3.2), 0xE000ED00 to 0xE000ED8F: CPUID,
// ICSR, VTOR, AIRCR, SCR, CCR, the system handler priorities (SHPR1-3), SHCSR, the fault status
// and address registers, the feature registers and CPACR. SysTick and the NVIC are models of
// their own beside it.
//
// The exception logic (the CPU emulator) reads the priorities, VTOR and CPACR from here, and
// owns what ICSR reports about active and pending exceptions through `set_icsr_status`.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "../core/clock.h"
#include "../core/diagnostics.h"
#include "../core/peripheral.h"

namespace sim {

class Scb : public WordPeripheral {
 public:
  static constexpr uint32_t kBase = 0xE000ED00u;
  static constexpr uint32_t kSize = 0x90u;
  static constexpr uint32_t kCpuid = 0x410FC241u;  // ARM Cortex-M4 r0p1
  static constexpr unsigned kPriorityBits = 4;     // implemented on the STM32F4
  // Exception numbers whose pending state ICSR sets and clears.
  static constexpr unsigned kNmi = 2, kPendSv = 14, kSysTick = 15;

  Scb(Clock& clock, Diagnostics& diagnostics);
  // NRST (or a system reset): every register at its reset value, nothing pending. The listeners
  // stay: they are the wiring, not state.
  void reset() override;

  uint32_t cpacr() const { return cpacr_; }
  // CP10 and CP11 both grant access (privileged or full): floating-point instructions may run.
  bool fpu_enabled() const;
  uint32_t vtor() const { return vtor_; }
  uint32_t aircr_prigroup() const { return prigroup_; }
  uint32_t scr() const { return scr_; }
  uint32_t ccr() const { return ccr_; }
  uint32_t shcsr() const { return shcsr_; }
  // Priority byte of system exception 4..15 as SHPR holds it (top four bits); 0 for exceptions
  // without a programmable priority.
  uint8_t system_handler_priority(unsigned exception) const;

  // Pending state of NMI, PendSV and SysTick: ICSR's set/clear bits change it, the exception
  // logic and the SysTick model set and clear it too.
  bool pending(unsigned exception) const;
  void set_pending(unsigned exception, bool pending);
  // Heard after ICSR changed a pending state.
  void on_pend_change(std::function<void()> listener) { pend_listeners_.push_back(std::move(listener)); }
  // VECTACTIVE, RETTOBASE, VECTPENDING and ISRPENDING as the exception logic sees them.
  void set_icsr_status(std::function<uint32_t()> status) { icsr_status_ = std::move(status); }
  // AIRCR SYSRESETREQ written with the key.
  void on_system_reset_request(std::function<void()> listener) { reset_listener_ = std::move(listener); }

  // Fault recording by the exception logic: bits are ORed into CFSR / HFSR, addresses stored.
  void record_fault(uint32_t cfsr_bits, uint32_t hfsr_bits = 0);
  void set_fault_address(uint32_t mmfar, uint32_t bfar);

 protected:
  uint32_t read_word(uint32_t offset) override;
  void write_word(uint32_t offset, uint32_t value, uint32_t mask) override;

 private:
  void report(const std::string& message);

  Clock& clock_;
  Diagnostics& diagnostics_;
  uint32_t vtor_ = 0;
  uint32_t prigroup_ = 0;
  uint32_t scr_ = 0;
  uint32_t ccr_ = 0x00000200u;  // STKALIGN
  uint32_t shpr_[3] = {0, 0, 0};
  uint32_t shcsr_ = 0;
  uint32_t cfsr_ = 0, hfsr_ = 0, dfsr_ = 0, mmfar_ = 0, bfar_ = 0, afsr_ = 0;
  uint32_t cpacr_ = 0;
  bool nmi_pending_ = false, pendsv_pending_ = false, systick_pending_ = false;
  std::vector<std::function<void()>> pend_listeners_;
  std::function<uint32_t()> icsr_status_;
  std::function<void()> reset_listener_;
};

}  // namespace sim
