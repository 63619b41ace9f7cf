// The Cortex-M4 system timer, SysTick (ARMv7-M ARM B3.3), at 0xE000E010: a 24-bit down-counter on the core
// clock (CLKSOURCE set) or on HCLK/8 (the STM32F4's external reference). It counts from LOAD to
// 0, sets COUNTFLAG on every step from 1 to 0 and, with TICKINT set, asks for the SysTick
// exception; the next clock reloads it. The count is derived from the core-cycle count, so the
// model costs nothing between wraps.
#pragma once

#include <cstdint>
#include <functional>

#include "../core/clock.h"
#include "../core/diagnostics.h"
#include "../core/peripheral.h"

namespace sim {

class SysTickTimer : public WordPeripheral {
 public:
  static constexpr uint32_t kCtrl = 0x0, kLoad = 0x4, kVal = 0x8, kCalib = 0xC;
  static constexpr uint32_t kEnable = 1u << 0, kTickInt = 1u << 1, kClkSource = 1u << 2, kCountFlag = 1u << 16;
  // RM0090: the calibration value is fixed to 21000, a 1 ms period of HCLK/8 at 168 MHz.
  static constexpr uint32_t kCalibValue = 21000u;

  // `raise` makes the SysTick exception pending; it is called at every wrap while TICKINT is set.
  SysTickTimer(Clock& clock, Diagnostics& diagnostics, std::function<void()> raise);
  // NRST: disabled, LOAD and VAL 0 (the manual leaves them unknown; 0 is what a test can rely
  // on no firmware relying on), no wrap pending.
  void reset() override;

  bool enabled() const { return (ctrl_ & kEnable) != 0; }
  uint32_t ctrl() const { return ctrl_; }
  uint32_t load() const { return load_; }
  // The counter now, without the side effects of a register read.
  uint32_t current() const;
  // Wraps (steps from 1 to 0) since reset, whether or not they raised the exception.
  uint64_t wraps() const { return wraps_; }
  // The core cycle of the next wrap, and of the one `k` wraps on (k >= 1; 0 when no wrap is
  // scheduled: disabled or LOAD 0).
  uint64_t next_wrap_cycles() const { return wrap_scheduled_ ? wrap_cycles_ : 0; }
  uint64_t wrap_cycles_after(uint64_t k) const {
    return wrap_scheduled_ && k >= 1 ? wrap_cycles_ + (k - 1) * period_cycles() : 0;
  }
  // The clock event of the next wrap (0 when none is scheduled).
  Clock::EventId wrap_event() const { return wrap_scheduled_ ? wrap_event_ : 0; }
  // Core cycles between two wraps (LOAD + 1 counter clocks).
  uint64_t period_cycles() const { return (uint64_t{load_} + 1) * divider(); }
  // The next `k` wraps, as if each had run as its event: counted, COUNTFLAG set, the counter
  // anchored on the last of them and the wrap after it scheduled. `raise` is not called: the
  // caller takes their exceptions itself. The clock stands before the next wrap and the caller
  // moves it to at least wrap_cycles_after(k) before the model is read again. False, with
  // nothing changed, when no wrap is scheduled or LOAD is 0.
  bool pass_wraps(uint64_t k);

 protected:
  uint32_t read_word(uint32_t offset) override;
  void write_word(uint32_t offset, uint32_t value, uint32_t mask) override;

 private:
  uint64_t divider() const { return (ctrl_ & kClkSource) ? 1u : 8u; }
  // Counter clocks elapsed since the anchor.
  uint64_t ticks_since_anchor() const;
  void restart(uint32_t value);
  void schedule_wrap();
  void on_wrap();
  void on_core_hz_change();

  Clock& clock_;
  Diagnostics& diagnostics_;
  std::function<void()> raise_;
  uint32_t ctrl_ = 0;
  uint32_t load_ = 0;
  uint32_t stopped_value_ = 0;  // the counter while disabled
  // While enabled: the counter held `anchor_value_` at core cycle `anchor_cycles_`.
  uint64_t anchor_cycles_ = 0;
  uint32_t anchor_value_ = 0;
  uint64_t wrap_cycles_ = 0;  // core cycle of the next wrap
  Clock::EventId wrap_event_ = 0;
  bool wrap_scheduled_ = false;
  uint64_t wraps_ = 0;
};

}  // namespace sim
