// Decides when each step of a scenario applies: at its time since reset, a delay after the step
// before it, or just after the Nunchuk's n-th report read. Steps due at the same moment apply
// in file order. It applies them from an event on the board's clock, so a step lands at its
// exact virtual time whatever the CPU is doing.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "../core/clock.h"
#include "scenario.h"

namespace sim::scenario {

class StepScheduler {
 public:
  using Apply = std::function<void(const Step&)>;

  // `scenario` must outlive the scheduler.
  StepScheduler(Clock& clock, const Scenario& scenario, Apply apply);
  ~StepScheduler();
  StepScheduler(const StepScheduler&) = delete;
  StepScheduler& operator=(const StepScheduler&) = delete;

  // Applies the steps due now (time 0 at reset) and arms the clock for the next one.
  void start();
  // The Nunchuk has just answered its n-th report read.
  void report_read(uint64_t n);

  bool done() const { return applied_count_ == steps_.size(); }
  // When the latest step applied, if any has.
  std::optional<Picos> last_applied() const { return last_applied_; }
  // The earliest step in file order that has not applied yet, or null.
  const Step* first_pending() const;
  // Steps are left, and none of them has a time yet: each waits on a report read, or on a step
  // that does.
  bool waiting_on_reads() const { return !done() && due_.empty(); }
  // No further step applies, not even one due at this very moment (the run has ended).
  void halt();

 private:
  struct State {
    const Step* step;
    bool applied = false;
  };
  // A step whose time is known: by time, then by file order (steps at one moment apply in file
  // order). Kept as a heap, so that a scenario of many steps costs each step a logarithm.
  struct Due {
    Picos t;
    size_t index;
    bool operator>(const Due& o) const { return t != o.t ? t > o.t : index > o.index; }
  };
  void make_due(size_t index, Picos t);
  void apply_due();
  void arm();

  Clock& clock_;
  Apply apply_;
  std::vector<State> steps_;
  std::vector<Due> due_;                     // a min-heap by std::greater
  std::multimap<uint64_t, size_t> by_read_;  // report read -> steps waiting on it
  size_t first_pending_ = 0;                 // no step before it is pending
  size_t applied_count_ = 0;
  std::optional<Picos> last_applied_;
  std::optional<Clock::EventId> armed_;
  std::optional<Picos> armed_at_;
  bool applying_ = false;
  bool halted_ = false;
};

}  // namespace sim::scenario
