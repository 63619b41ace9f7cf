#include "open_drain_line.h"

#include <cmath>

namespace sim {

int OpenDrainLine::add_driver() {
  drivers_.push_back(0);
  return static_cast<int>(drivers_.size() - 1);
}

void OpenDrainLine::pull_low(int driver, bool low) {
  char& slot = drivers_[static_cast<size_t>(driver)];
  if ((slot != 0) == low) return;
  slot = low;
  low_count_ += low ? 1 : -1;
  settle();
}

void OpenDrainLine::set_pullup(std::optional<double> ohms) {
  if (ohms == pullup_ohms_) return;
  pullup_ohms_ = ohms;
  rise_ = compute_rise_time();
  // A rise under way starts again at the new rate (a conservative restart from low).
  if (rising_) {
    clock_.cancel(*rising_);
    rising_.reset();
  }
  settle();
}

void OpenDrainLine::set_pulldown(bool on) {
  if (on == pulldown_) return;
  pulldown_ = on;
  settle();
}

void OpenDrainLine::set_capacitance_pf(double pf) {
  capacitance_pf_ = pf;
  rise_ = compute_rise_time();
}

std::optional<Picos> OpenDrainLine::compute_rise_time() const {
  if (!pullup_ohms_) return std::nullopt;
  // ohms times picofarads is picoseconds.
  return static_cast<Picos>(std::llround(*pullup_ohms_ * capacitance_pf_ * kRiseTimePerRc));
}

void OpenDrainLine::settle() {
  if (low_count_ > 0) {
    if (rising_) {
      clock_.cancel(*rising_);
      rising_.reset();
    }
    set_level(false);
    return;
  }
  const std::optional<Picos> rise = rise_time();
  if (!rise) {
    // Floating: it keeps its level unless a pull-down acts.
    if (pulldown_) set_level(false);
    return;
  }
  if (level_ || rising_) return;
  if (owner_.rising) owner_.rising(owner_.self, *rise);
  for (auto& listener : rise_listeners_) listener(*rise);
  if (*rise == 0) {
    set_level(true);
    return;
  }
  const std::optional<Clock::Narrow> reach = rise_reach_.reach ? rise_reach_.reach(rise_reach_.self, clock_.now() + *rise) : std::nullopt;
  rising_ = reach ? clock_.schedule_call_in(*rise, &OpenDrainLine::risen, this, *reach)
                  : clock_.schedule_call_in(*rise, &OpenDrainLine::risen, this);
}

void OpenDrainLine::risen(void* self) {
  OpenDrainLine& line = *static_cast<OpenDrainLine*>(self);
  line.rising_.reset();
  line.set_level(true);
}

void OpenDrainLine::set_level(bool level) {
  if (level == level_) return;
  level_ = level;
  if (owner_.changed) owner_.changed(owner_.self, level_);
  for (auto& listener : listeners_) listener(level_);
}

}  // namespace sim
