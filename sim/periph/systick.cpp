#include "systick.h"

namespace sim {

SysTickTimer::SysTickTimer(Clock& clock, Diagnostics& diagnostics, std::function<void()> raise)
    : WordPeripheral("SysTick"), clock_(clock), diagnostics_(diagnostics), raise_(std::move(raise)) {
  clock_.on_core_hz_change([this] { on_core_hz_change(); });
}

void SysTickTimer::reset() {
  if (wrap_scheduled_) clock_.cancel(wrap_event_);
  wrap_scheduled_ = false;
  ctrl_ = 0;
  load_ = 0;
  stopped_value_ = 0;
  anchor_cycles_ = clock_.cycles();
  anchor_value_ = 0;
  wraps_ = 0;
}

uint64_t SysTickTimer::ticks_since_anchor() const { return (clock_.cycles() - anchor_cycles_) / divider(); }

// From the anchor the counter steps v, v-1, ..., 1, 0, LOAD, LOAD-1, ...: a value of 0 reloads
// on the next clock without a wrap, so the period is LOAD + 1 clocks.
uint32_t SysTickTimer::current() const {
  if (!enabled()) return stopped_value_;
  const uint64_t t = ticks_since_anchor();
  if (t <= anchor_value_) return anchor_value_ - static_cast<uint32_t>(t);
  if (load_ == 0) return 0;
  const uint64_t period = uint64_t{load_} + 1;
  const uint64_t k = (t - anchor_value_) % period;
  return static_cast<uint32_t>((period - k) % period);
}

void SysTickTimer::restart(uint32_t value) {
  anchor_cycles_ = clock_.cycles();
  anchor_value_ = value;
  schedule_wrap();
}

void SysTickTimer::schedule_wrap() {
  if (wrap_scheduled_) clock_.cancel(wrap_event_);
  wrap_scheduled_ = false;
  if (!enabled()) return;
  uint64_t ticks;  // counter clocks from the anchor to the next step from 1 to 0
  if (anchor_value_ > 0) {
    ticks = anchor_value_;
  } else if (load_ > 0) {
    ticks = uint64_t{load_} + 1;
  } else {
    return;  // LOAD 0: the counter stays at 0 and never wraps
  }
  wrap_cycles_ = anchor_cycles_ + ticks * divider();
  wrap_event_ = clock_.schedule_at(clock_.after_cycles(wrap_cycles_ - clock_.cycles()), [this] { on_wrap(); });
  wrap_scheduled_ = true;
}

void SysTickTimer::on_wrap() {
  wrap_scheduled_ = false;
  ++wraps_;
  ctrl_ |= kCountFlag;
  // Anchor on the wrap's own cycle, not on the clock's: converting the event time back to
  // cycles may round down by one.
  anchor_cycles_ = wrap_cycles_;
  anchor_value_ = 0;
  schedule_wrap();
  if (ctrl_ & kTickInt) raise_();
}

bool SysTickTimer::pass_wraps(uint64_t k) {
  if (!wrap_scheduled_ || load_ == 0) return false;
  if (k == 0) return true;
  wraps_ += k;
  ctrl_ |= kCountFlag;
  anchor_cycles_ = wrap_cycles_after(k);
  anchor_value_ = 0;
  schedule_wrap();  // from the last wrap: LOAD + 1 clocks on, as on_wrap() schedules it
  return true;
}

void SysTickTimer::on_core_hz_change() {
  if (wrap_scheduled_) schedule_wrap();
}

uint32_t SysTickTimer::read_word(uint32_t offset) {
  switch (offset) {
    case kCtrl: {
      const uint32_t value = ctrl_;
      ctrl_ &= ~kCountFlag;
      return value;
    }
    case kLoad: return load_;
    case kVal: return current();
    case kCalib: return kCalibValue;
    default:
      diagnostics_.report(clock_.now(), name(), "read of reserved offset " + std::to_string(offset));
      return 0;
  }
}

void SysTickTimer::write_word(uint32_t offset, uint32_t value, uint32_t mask) {
  switch (offset) {
    case kCtrl: {
      const uint32_t writable = kEnable | kTickInt | kClkSource;
      const uint32_t now_value = current();
      const bool was_enabled = enabled();
      const uint32_t old_div = static_cast<uint32_t>(divider());
      ctrl_ = (ctrl_ & ~(mask & writable)) | (value & mask & writable);
      if (!enabled()) {
        stopped_value_ = now_value;
        schedule_wrap();  // cancels
      } else if (!was_enabled || old_div != divider()) {
        restart(was_enabled ? now_value : stopped_value_);
      }
      break;
    }
    case kLoad:
      load_ = (load_ & ~mask) | (value & mask & 0x00FFFFFFu);
      // The new reload takes effect at the next reload; the next wrap only moves if the
      // counter is sitting at 0 waiting to reload.
      if (enabled()) restart(current());
      break;
    case kVal:
      // Any write clears the counter and COUNTFLAG.
      ctrl_ &= ~kCountFlag;
      stopped_value_ = 0;
      if (enabled()) restart(0);
      break;
    case kCalib:
      diagnostics_.report(clock_.now(), name(), "write to the read-only CALIB register");
      break;
    default:
      diagnostics_.report(clock_.now(), name(), "write to reserved offset " + std::to_string(offset));
  }
}

}  // namespace sim
