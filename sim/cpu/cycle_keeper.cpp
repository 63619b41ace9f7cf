#include "cycle_keeper.h"

namespace sim::cpu {

// ---- time ----------------------------------------------------------------------------------

uint64_t CycleKeeper::cycles_until(Picos t) const {
  const Picos now = clock.now();
  if (t <= now) return 0;
  auto n = whole_periods(t - now, clock.core_hz());
  while (clock.after_cycles(n) < t) ++n;
  while (n > 0 && clock.after_cycles(n - 1) >= t) --n;
  return n;
}

void CycleKeeper::set_deadline(Picos target) {
  deadline_target = target;
  deadline_hz = clock.core_hz();
  deadline = clock.cycles() + cycles_until(target);
  set_owed_limit();
}

void CycleKeeper::flush_crossing() {
  pay_ahead();
  const bool crossed = deadline_due();  // an event (or the end of the run) falls due now
  if (owed != 0) {
    clock.advance_cycles(owed);
    owed = 0;
  }
  stop_due = clock.now() >= stop_time;
  // Only events and register accesses change what is scheduled; accesses update it themselves.
  if (crossed) update_budget();
  set_owed_limit();
  if (crossed || stop_due) {  // events ran, or the run ends: the full path next
    quick = Quick::kOff;
    inputs_changed();
  }
}

}  // namespace sim::cpu
