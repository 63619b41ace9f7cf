#include "clock.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

void Clock::set_core_hz(uint32_t hz) {
  if (hz == core_hz_ || hz == 0) return;
  rate_epoch_ = now_;
  rate_epoch_cycles_ = cycles_;
  core_hz_ = hz;
  per_hz_ = Divider(hz);
  sync_cycle_time();
  for (auto& listener : rate_listeners_) listener();
}

void Clock::sync_cycle_time() {
  const auto picos = static_cast<unsigned __int128>(cycles_ - rate_epoch_cycles_) * kPicosPerSecond;
  cycle_time_ = rate_epoch_ + static_cast<Picos>(picos / core_hz_);
  cycle_remainder_ = static_cast<uint64_t>(picos % core_hz_);
}

inline void Clock::move_cycles_to(uint64_t target) {
  // A short step forward from the kept time of `cycles_` is one exact 64-bit division.
  if (target >= cycles_ && target - cycles_ <= kShortStep) {
    const auto step = per_hz_.divide(cycle_remainder_ + (target - cycles_) * kPicosPerSecond);
    cycles_ = target;
    cycle_time_ += step.quotient;
    cycle_remainder_ = step.remainder;
    return;
  }
  cycles_ = target;
  sync_cycle_time();
}

void Clock::pass_cycles(uint64_t n) {
  const uint64_t target_cycles = cycles_ + n;
  // The usual case, a short step with nothing due on the way: time simply moves on.
  if (n <= kShortStep) {
    const auto step = per_hz_.divide(cycle_remainder_ + n * kPicosPerSecond);
    const Picos planned = cycle_time_ + step.quotient;
    if (queue_.empty() || queue_.back().when > planned) {
      cycles_ = target_cycles;
      cycle_time_ = planned;
      cycle_remainder_ = step.remainder;
      if (planned > now_) now_ = planned;
      return;
    }
  }
  pass_cycles_running_events(n);
}

void Clock::pass_cycles_running_events(uint64_t n) {
  const uint64_t target_cycles = cycles_ + n;
  const Picos planned = after_cycles(n);
  const Picos epoch = rate_epoch_;
  const uint32_t hz = core_hz_;
  run_due(planned);
  // An event may have changed the core clock part-way; the rest of the cycles run at the new rate.
  const Picos end = rate_epoch_ == epoch && core_hz_ == hz
                        ? planned
                        : rate_epoch_ + periods(target_cycles - rate_epoch_cycles_, core_hz_);
  run_due(end);
  move_cycles_to(target_cycles);
  if (end > now_) now_ = end;
}

void Clock::advance_to(Picos t) {
  if (t <= now_) return;
  run_due(t);
  // Whole cycles that fit into the interval at the current rate.
  move_cycles_to(rate_epoch_cycles_ + whole_periods(t - rate_epoch_, core_hz_));
  now_ = t;
}

inline void Clock::release(uint32_t slot) {
  Slot& entry = slots_[slot];
  entry.id = 0;
  if (entry.call == nullptr) actions_[slot] = nullptr;  // what it captured goes now, as when the event is dropped
  entry.call = nullptr;
  entry.next_free = free_slot_;
  free_slot_ = slot;
}

inline void Clock::enter_event(Picos when, Reach reach, Picos promise) {
  if (when > now_) {
    move_cycles_to(rate_epoch_cycles_ + whole_periods(when - rate_epoch_, core_hz_));
    now_ = when;
  }
  ran_reach_ |= reach;
  running_reach_ = reach;
  running_promise_ = promise;
}

void Clock::run_due(Picos until) {
  while (!queue_.empty()) {
    const Entry next = queue_.back();
    if (next.when > until) break;
    queue_.pop_back();
    const auto slot = static_cast<uint32_t>(next.id & kSlotMask);
    const Slot& entry = slots_[slot];
    const Call call = entry.call;
    void* const context = entry.context;
    const Reach reach = entry.reach;
    const Picos promise = entry.promise;
    if (call != nullptr) [[likely]] {
      // A call needs nothing kept: the slot is free before it runs, as an action's is.
      release(slot);
      enter_event(next.when, reach, promise);
      if (watcher_) [[unlikely]] {
        watcher_(reach, false);
        call(context);
        watcher_(reach, true);
      } else {
        call(context);
      }
    } else {
      Action action = std::move(actions_[slot]);
      release(slot);
      enter_event(next.when, reach, promise);
      if (watcher_) [[unlikely]] {
        watcher_(reach, false);
        action();
        watcher_(reach, true);
      } else {
        action();
      }
    }
    running_reach_ = kReachEverything;
  }
}

// An event scheduled by a narrow one must keep its promise: one that reaches beyond it comes no
// sooner than the promise, one that stays within it promises no less (its own lead then covers
// what it leads to).
inline void Clock::check_promise(Picos when, Reach reach, Picos promise) {
  const bool within = (reach & ~running_reach_) == 0;
  if (within ? promise < running_promise_ : when < running_promise_) ++broken_promises_;
}

std::optional<Picos> Clock::horizon(Reach mask) const {
  if (queue_.empty()) return std::nullopt;
  if (!narrowing_) return queue_.back().when;
  mask |= kReachCore;
  Picos earliest = kNoLead;
  for (auto it = queue_.rbegin(); it != queue_.rend() && it->when < earliest; ++it) {
    const Slot& slot = slots_[it->id & kSlotMask];
    earliest = std::min(earliest, (slot.reach & mask) != 0 ? it->when : slot.promise);
  }
  return earliest;
}

std::optional<Picos> Clock::horizon_besides(Reach mask, EventId except) const {
  if (!narrowing_) return next_event_besides(except);
  mask |= kReachCore;
  std::optional<Picos> earliest;
  for (auto it = queue_.rbegin(); it != queue_.rend() && (!earliest || it->when < *earliest); ++it) {
    if (it->id == except) continue;
    const Slot& slot = slots_[it->id & kSlotMask];
    const Picos at = (slot.reach & mask) != 0 ? it->when : slot.promise;
    if (!earliest || at < *earliest) earliest = at;
  }
  return earliest;
}

void Clock::widen(Reach blocks) {
  Reach grounds = 0;
  for (const Entry& entry : queue_) {
    Slot& slot = slots_[entry.id & kSlotMask];
    if ((slot.grounds & blocks) != 0 || blocks == kReachEverything) {
      slot.reach = kReachEverything;
      slot.grounds = 0;
    }
    grounds |= slot.grounds;
  }
  pending_grounds_ = grounds;
}

// Inline in both schedulers: every event passes here.
[[gnu::always_inline]] inline uint32_t Clock::enqueue(Picos& when, const Narrow& narrow, EventId* id_out) {
  if (when < now_) when = now_;
  const bool narrowed = narrowing_ && narrow.reach != kReachEverything && (narrow.reach & kReachCore) == 0;
  const Reach reach = narrowed ? narrow.reach : kReachEverything;
  const Picos promise = narrowed ? when + std::min(narrow.lead, kNoLead - when) : when;
  if (running_reach_ != kReachEverything) check_promise(when, reach, promise);
  uint32_t slot = free_slot_;
  if (slot == kNoSlot) [[unlikely]] {
    if (slots_.size() > kSlotMask) throw std::length_error("clock: too many pending events");
    slot = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
    actions_.emplace_back();
  } else {
    free_slot_ = slots_[slot].next_free;
  }
  const EventId id = (next_sequence_++ << kSlotBits) | slot;
  Slot& entry = slots_[slot];
  entry.id = id;
  entry.when = when;
  entry.reach = reach;
  entry.promise = promise;
  entry.grounds = narrowed ? narrow.grounds : 0;
  pending_grounds_ |= entry.grounds;
  const Entry queued{when, id};
  // Where upper_bound would put it, found from the back: most events are due before every one
  // pending (an I2C bit's next step, a line's rise), so the walk is one comparison or a few.
  queue_.push_back(queued);
  size_t at = queue_.size() - 1;
  for (; at > 0 && later(queued, queue_[at - 1]); --at) queue_[at] = queue_[at - 1];
  queue_[at] = queued;
  *id_out = id;
  return slot;
}

Clock::EventId Clock::schedule_at(Picos when, Action action, const Narrow& narrow) {
  EventId id;
  const uint32_t slot = enqueue(when, narrow, &id);
  actions_[slot] = std::move(action);
  return id;
}

Clock::EventId Clock::schedule_call_at(Picos when, Call call, void* context, const Narrow& narrow) {
  EventId id;
  const uint32_t slot = enqueue(when, narrow, &id);
  slots_[slot].call = call;
  slots_[slot].context = context;
  return id;
}

void Clock::declare(EventId id, const Narrow& narrow) {
  const auto index = static_cast<uint32_t>(id & kSlotMask);
  if (id == 0 || index >= slots_.size() || slots_[index].id != id) return;
  Slot& slot = slots_[index];
  const bool narrowed = narrowing_ && narrow.reach != kReachEverything && (narrow.reach & kReachCore) == 0;
  slot.reach = narrowed ? narrow.reach : kReachEverything;
  slot.promise = narrowed ? slot.when + std::min(narrow.lead, kNoLead - slot.when) : slot.when;
  slot.grounds = narrowed ? narrow.grounds : 0;
  pending_grounds_ |= slot.grounds;
  if (running_reach_ != kReachEverything) check_promise(slot.when, slot.reach, slot.promise);
}

void Clock::cancel(EventId id) {
  const auto slot = static_cast<uint32_t>(id & kSlotMask);
  if (id == 0 || slot >= slots_.size() || slots_[slot].id != id) return;
  const Entry entry{slots_[slot].when, id};
  queue_.erase(std::lower_bound(queue_.begin(), queue_.end(), entry, later));
  release(slot);
}

}  // namespace sim
