// The board's one clock: virtual time, the core-cycle count that drives it, and the event queue
// on which models schedule what happens next (a SysTick wrap, a timer edge, a busy flag falling).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "time.h"

namespace sim {

class Clock {
 public:
  using EventId = uint64_t;
  using Action = std::function<void()>;

  Picos now() const { return now_; }
  uint64_t cycles() const { return cycles_; }
  uint32_t core_hz() const { return core_hz_; }

  // The core clock changed (RCC switched SYSCLK); later cycles last 1/hz each.
  void set_core_hz(uint32_t hz);
  // Called after every change of the core clock: a model that counts core cycles (SysTick)
  // moves its scheduled events to the new rate.
  void on_core_hz_change(Action listener) { rate_listeners_.push_back(std::move(listener)); }
  // Time at which `n` more core cycles will have elapsed, at the current core clock.
  Picos after_cycles(uint64_t n) const;

  // Executes `n` core cycles: advances time and runs every event that falls due, in order.
  void advance_cycles(uint64_t n);
  // Advances time to `t` (not backwards), running due events; counts the cycles that pass.
  void advance_to(Picos t);

  EventId schedule_at(Picos when, Action action);
  EventId schedule_in(Picos delay, Action action) { return schedule_at(now_ + delay, std::move(action)); }
  // Cancelling an event that has run or was cancelled is harmless.
  void cancel(EventId id);
  std::optional<Picos> next_event() const;

 private:
  void run_due(Picos until);

  Picos now_ = 0;
  uint64_t cycles_ = 0;
  uint32_t core_hz_ = 16'000'000;  // HSI after reset
  // Cycles since the last rate change, to convert without accumulating rounding.
  Picos rate_epoch_ = 0;
  uint64_t rate_epoch_cycles_ = 0;
  EventId next_id_ = 1;
  // Ordered by time, then by scheduling order, so simultaneous events run first-come first-run.
  std::map<std::pair<Picos, EventId>, Action> queue_;
  std::map<EventId, Picos> pending_;
  std::vector<Action> rate_listeners_;
};

}  // namespace sim
