// The board's one clock: virtual time, the core-cycle count that drives it, and the event queue
// on which models schedule what happens next (a SysTick wrap, a timer edge, a busy flag falling).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "time.h"

namespace sim {

// What an event may change that the core can observe: one bit per peripheral block whose read
// values it may change (the bus gives each mapped model its bit, Peripheral::reach()), and
// kReachCore for anything the core sees besides register values: an exception made pending,
// the run stopped or ended, the core clock changed, a reset. An event that declares nothing
// reaches everything.
using Reach = uint64_t;
inline constexpr Reach kReachCore = Reach{1} << 63;
inline constexpr Reach kReachEverything = ~Reach{0};

class Clock {
 public:
  using EventId = uint64_t;
  using Action = std::function<void()>;

  // A declaration that an event reaches less than everything (core/peripheral.h, the contract):
  //   reach    what it may change itself, as above, kReachCore never among it;
  //   lead     how soon after it anything it leads to (the events it schedules, theirs, and so
  //            on) may reach beyond `reach`: the clock checks this as such events are scheduled
  //            (broken_promises()), since a loop is jumped over on its strength;
  //   grounds  the blocks whose state the declaration rests on: a register write to one of
  //            them makes the event reach everything again (written()).
  struct Narrow {
    Reach reach = 0;
    Picos lead = 0;
    Reach grounds = 0;
  };
  // A lead that no later event can break: the event leads to nothing beyond its reach.
  static constexpr Picos kNoLead = UINT64_MAX / 2;

  Picos now() const { return now_; }
  uint64_t cycles() const { return cycles_; }
  uint32_t core_hz() const { return core_hz_; }

  // The core clock changed (RCC switched SYSCLK); later cycles last 1/hz each.
  void set_core_hz(uint32_t hz);
  // Called after every change of the core clock: a model that counts core cycles (SysTick)
  // moves its scheduled events to the new rate.
  void on_core_hz_change(Action listener) { rate_listeners_.push_back(std::move(listener)); }
  // Time at which `n` more core cycles will have elapsed, at the current core clock.
  Picos after_cycles(uint64_t n) const {
    if (n <= kShortStep) return cycle_time_ + per_hz_.divide(cycle_remainder_ + n * kPicosPerSecond).quotient;
    return rate_epoch_ + periods(cycles_ - rate_epoch_cycles_ + n, core_hz_);
  }

  // The core clock's rate since it last changed: with it, the time of any core cycle from then
  // on, worked out as the clock itself would, also after the clock has moved past it.
  struct Rate {
    Picos epoch;
    uint64_t epoch_cycles;
    uint32_t hz;
    Picos time_of(uint64_t cycle) const { return epoch + periods(cycle - epoch_cycles, hz); }
  };
  Rate rate() const { return {rate_epoch_, rate_epoch_cycles_, core_hz_}; }

  // Executes `n` core cycles: advances time and runs every event that falls due, in order.
  void advance_cycles(uint64_t n) {
    // Each bus access makes an empty advance under the CPU emulator; most find nothing due.
    if (n == 0 && (queue_.empty() || queue_.back().when > now_)) return;
    pass_cycles(n);
  }
  // Advances time to `t` (not backwards), running due events; counts the cycles that pass.
  void advance_to(Picos t);

  EventId schedule_at(Picos when, Action action) { return schedule_at(when, std::move(action), kEverything); }
  EventId schedule_in(Picos delay, Action action) { return schedule_at(now_ + delay, std::move(action)); }
  EventId schedule_at(Picos when, Action action, const Narrow& narrow);
  EventId schedule_in(Picos delay, Action action, const Narrow& narrow) {
    return schedule_at(now_ + delay, std::move(action), narrow);
  }
  // An event that calls `call(context)`: for a model's own frequent events (an I2C bit's
  // step, a line's rise), which need nothing kept but the model, without the callable's
  // machinery of an Action. Ordered, narrowed and cancelled as any other event.
  using Call = void (*)(void* context);
  EventId schedule_call_at(Picos when, Call call, void* context, const Narrow& narrow = kEverything);
  EventId schedule_call_in(Picos delay, Call call, void* context, const Narrow& narrow = kEverything) {
    return schedule_call_at(now_ + delay, call, context, narrow);
  }
  // Cancelling an event that has run or was cancelled is harmless.
  void cancel(EventId id);
  // A pending event declared afresh, where what it will do became known after it was scheduled
  // (its time and its place among the events due then unchanged); harmless on one that has run.
  void declare(EventId id, const Narrow& narrow);
  // Asked before nearly every block the CPU runs, so it only reads the queue's end.
  std::optional<Picos> next_event() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.back().when;
  }
  // The next event other than `except` (a model's own recurring one), whatever it reaches.
  std::optional<Picos> next_event_besides(EventId except) const {
    for (auto it = queue_.rbegin(); it != queue_.rend(); ++it)
      if (it->id != except) return it->when;
    return std::nullopt;
  }

  // The earliest time at which an event that reaches any of `mask` may run: the first pending
  // event that reaches it, or sooner the lead of a pending one that does not. Every event before
  // it changes nothing in `mask` (kReachCore always counts). None while nothing is pending.
  std::optional<Picos> horizon(Reach mask) const;
  // The same without `except` (a model's own recurring event, whose runs the caller makes
  // itself): what it reaches and what it leads to left out.
  std::optional<Picos> horizon_besides(Reach mask, EventId except) const;
  // What the events run since the last call reached, together; cleared by the call.
  Reach take_ran_reach() {
    const Reach r = ran_reach_;
    ran_reach_ = 0;
    return r;
  }
  // A register write to the blocks in `blocks`: every pending event whose declaration rests on
  // one of them reaches everything from now on.
  void written(Reach blocks) {
    if ((blocks & pending_grounds_) != 0) widen(blocks);
  }
  // Every pending event whose declaration rests on one of `blocks` reaches everything: what it
  // rested on changed otherwise than by a register write (a condition some other driver made
  // on a bus). widen_all: every pending event (a reset).
  void widen(Reach blocks);
  void widen_all() { widen(kReachEverything); }
  // Off: every event reaches everything, whatever it declared or declares (the reference for
  // comparisons).
  void set_narrowing(bool on) { narrowing_ = on; }
  bool narrowing() const { return narrowing_; }
  // Events scheduled sooner than a running event's lead allowed: a model's declaration is wrong.
  uint64_t broken_promises() const { return broken_promises_; }
  // Called just before and just after each event runs, with what it reaches as it runs (for
  // tests that hold the models to their declarations); one watcher at a time.
  void watch_events(std::function<void(Reach reach, bool after)> watcher) { watcher_ = std::move(watcher); }

 private:
  // An event's id holds its slot in the low bits, under a sequence number that only grows: ids
  // order events scheduled for the same time first-come first-run, and find the slot at once.
  static constexpr unsigned kSlotBits = 24;
  static constexpr EventId kSlotMask = (EventId{1} << kSlotBits) - 1;
  struct Entry {
    Picos when;
    EventId id;
  };
  // Where an event waits; slots are reused, so scheduling allocates nothing once the queue has
  // reached its working size. A free slot has id 0, which no event gets. An event scheduled
  // with an Action keeps it in `actions_` at its slot's index, apart: most events are calls,
  // and their slots stay small.
  struct Slot {
    EventId id = 0;
    Picos when = 0;
    Call call = nullptr;  // nullptr: the event's Action runs
    void* context = nullptr;
    Reach reach = kReachEverything;
    Picos promise = 0;  // when + lead: nothing it leads to reaches beyond `reach` before
    Reach grounds = 0;
    uint32_t next_free = 0;  // while free: the next free slot
  };
  static constexpr uint32_t kNoSlot = UINT32_MAX;
  static constexpr Narrow kEverything{kReachEverything, 0, 0};
  static bool later(const Entry& a, const Entry& b) { return a.when != b.when ? a.when > b.when : a.id > b.id; }

  void pass_cycles(uint64_t n);
  // Apart, so that the common step above keeps a small frame.
  [[gnu::noinline]] void pass_cycles_running_events(uint64_t n);
  void sync_cycle_time();
  // `cycles_` set to `target`, with its time and remainder.
  void move_cycles_to(uint64_t target);
  void run_due(Picos until);
  void release(uint32_t slot);
  // The clock moved to an event due at `when` that is about to run with its declaration.
  void enter_event(Picos when, Reach reach, Picos promise);
  // A slot for an event at `when` with `narrow`, queued; its action or call is the caller's.
  uint32_t enqueue(Picos& when, const Narrow& narrow, EventId* id);
  void check_promise(Picos when, Reach reach, Picos promise);

  Picos now_ = 0;
  uint64_t cycles_ = 0;
  uint32_t core_hz_ = 16'000'000;  // HSI after reset
  // Cycles since the last rate change, to convert without accumulating rounding.
  Picos rate_epoch_ = 0;
  uint64_t rate_epoch_cycles_ = 0;
  // The time of `cycles_` since the epoch and the remainder its division left, kept with
  // `cycles_`: the time after a short step of n cycles is then one 64-bit division, exact,
  // where the whole count since the epoch would need a 128-bit one.
  static constexpr uint64_t kShortStep = (UINT64_MAX - UINT32_MAX) / kPicosPerSecond;
  Picos cycle_time_ = 0;
  uint64_t cycle_remainder_ = 0;
  // Exact division by the core clock's rate without a divide instruction, which is slow and
  // asked for on nearly every bus access: the quotient from the high half of x times
  // floor((2^64 - 1) / d) is short by at most one, which the remainder then shows.
  struct Divider {
    uint64_t divisor, reciprocal;
    explicit Divider(uint64_t d) : divisor(d), reciprocal(UINT64_MAX / d) {}
    struct Result {
      uint64_t quotient, remainder;
    };
    Result divide(uint64_t x) const {
      Result r{static_cast<uint64_t>((static_cast<unsigned __int128>(x) * reciprocal) >> 64), 0};
      r.remainder = x - r.quotient * divisor;
      // Without a branch: whether the estimate was short is a coin toss the predictor loses.
      const uint64_t short_by_one = r.remainder >= divisor;
      r.quotient += short_by_one;
      r.remainder -= divisor & (0 - short_by_one);
      return r;
    }
  };
  Divider per_hz_{core_hz_};
  uint64_t next_sequence_ = 1;
  // Pending events, latest first: the next one is at the back, and most events are scheduled
  // a short while ahead, so they are inserted near the back too.
  std::vector<Entry> queue_;
  std::vector<Slot> slots_;
  std::vector<Action> actions_;  // by slot
  uint32_t free_slot_ = kNoSlot;  // the latest freed, the first reused
  std::vector<Action> rate_listeners_;
  bool narrowing_ = true;
  Reach ran_reach_ = 0;
  Reach pending_grounds_ = 0;  // of the pending narrow events, or more
  // The event now running, while it runs: what it declared.
  Reach running_reach_ = kReachEverything;  // everything while no narrow event runs
  Picos running_promise_ = 0;
  uint64_t broken_promises_ = 0;
  std::function<void(Reach, bool)> watcher_;
};

}  // namespace sim
