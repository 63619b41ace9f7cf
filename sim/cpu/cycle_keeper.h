// The core's cycles against the board's clock, in the shape of SystemC's quantum keeper: the
// cycles run but not yet on the clock (owed), the core cycle by which they must be on it (the
// next event or the end of the run), and the debt when the clock runs ahead of the core.
#pragma once

#include <algorithm>
#include <cstdint>

#include "../core/clock.h"

namespace sim::cpu {

class CycleKeeper {
 public:
  explicit CycleKeeper(Clock& board_clock) : clock(board_clock) {}

  Clock& clock;

  // Cycles executed but not yet on the clock, and the core cycle by which they must be on it
  // (the next event or the end of the run), worked out again only when that target moves.
  uint64_t owed = 0;
  uint64_t deadline = 0;
  uint64_t owed_limit = 0;  // deadline less the clock's cycles (0 if past): owed reaching it is due
  void set_owed_limit() { owed_limit = deadline > clock.cycles() ? deadline - clock.cycles() : 0; }
  Picos deadline_target = 0;
  uint32_t deadline_hz = 0;
  bool deadline_due() const { return clock.cycles() + owed >= deadline; }
  // Cycles the clock is ahead of the core: a replayed call ran an event that the core must now
  // answer, from the access before it, where it resumes. The core's cycles pay this off before
  // the clock moves again; until then it takes no exception and no stop, as it would not have.
  uint64_t ahead = 0;
  void pay_ahead() {
    const uint64_t paid = std::min(ahead, owed);
    ahead -= paid;
    owed -= paid;
  }
  // The end of the run, and whether the clock has reached it.
  Picos stop_time = 0;
  bool stop_due = false;

  // Whether the next block start may take the block sequencer's quick path (emulator_impl.h).
  // Only the end of that sequencer's own path turns it on, where every check found nothing to
  // do; whatever could give a block start more to do turns it off: events run or the end of
  // the run reached (flush, here), an exception, a stop or fault, the end of the engine's run,
  // fast-forward switched. Any other call from the engine (a register access that ran no
  // event) leaves only what the call itself may have done to be looked at: an exception it
  // made pending (and the part of the block it charged already). While the quick path runs,
  // what stops it is its account reaching its limit (the owed limit, RunningBlock::quick_limit),
  // which a stop request sets to 0.
  enum class Quick : uint8_t { kOff, kOn, kAfterAccess };
  Quick quick = Quick::kOff;

  // Whether what the checks of a block start read may have changed since the last start that
  // made them all and found nothing to do (block_sequencer.cpp): the block starts the
  // interpreter makes skip them while nothing did. Each check and what it reads:
  //   a debugger at the start, or the rest of a block it split: whether one is attached
  //     (Emulator::debug), its breakpoints and steps (they need one);
  //   a fault met: the emulator's fault (raise_fault);
  //   the debt to the clock (pay_ahead, `behind`): `ahead` (a replayed call that resumed);
  //   a start where the interpreter left an instruction to the engine: hand_in.leave_to_engine;
  //   the end of the run or a stop asked for: stop_due (the clock reaching stop_time, in
  //     flush_crossing), stop_requested (request_stop, a system reset request), stopping (stop);
  //   a pending exception to take: the NVIC's pending and enabled bits (register accesses,
  //     events, a replayed call's accesses, a caller between runs), the exceptions active
  //     (entry and return);
  //   the engine or the interpreter: fast-forward switched, debugging;
  //   the deadline (the next event or the end of the run) and the owed cycles: read afresh at
  //     every start, as are the block's own facts (its floating point, stub, break address,
  //     Default_Handler: the interpreter begins only flash blocks without floating point, away
  //     from a break address and Default_Handler) and whether a call is being recorded.
  // kAccessed: register accesses since, and no event (events run mark kChanged): all they can
  // have changed is the NVIC's bits, which the next start looks at. Every start of the engine
  // finds kChanged (decide_engine_path). Some inputs are marked twice on purpose (a stop request
  // also clears the deadline; a replayed call's events also run through flush_crossing): each
  // mark stands on its own, so that a change to one of those paths opens no gap.
  enum class StartInputs : uint8_t { kUnchanged, kAccessed, kChanged };
  StartInputs start_inputs = StartInputs::kChanged;
  void inputs_changed() { start_inputs = StartInputs::kChanged; }
  void register_accessed() { start_inputs = std::max(start_inputs, StartInputs::kAccessed); }

  // The owed cycles onto the clock, running the events they reach. Inline the usual case of a
  // register access: nothing ahead to pay off and neither an event nor the end of the run due
  // by the core's cycle. The deadline then stands, and the clock stays short of the end of the
  // run (stop_due false as it was): only the clock moves (the models read it), and the owed
  // limit with it.
  void flush() {
    if (ahead == 0 && !deadline_due()) [[likely]] {
      if (owed != 0) {
        clock.advance_cycles(owed);
        owed = 0;
      }
      set_owed_limit();
      return;
    }
    flush_crossing();
  }
  uint64_t cycles_until(Picos t) const;
  // The deadline again, where an event was scheduled or the clock's rate changed. Inline the
  // usual case after a register access: the same target at the same rate, not reached yet.
  void update_budget() {
    Picos target = stop_time;
    if (auto next = clock.next_event(); next && *next < target) target = *next;
    if (deadline != 0 && target == deadline_target && clock.core_hz() == deadline_hz && clock.now() < target) return;
    set_deadline(target);
  }
  // The core cycle by which passes reading only the blocks in `mask` must end: the end of the
  // run, or the first time an event may change one of them (Clock::horizon; the events before
  // it still run as the clock passes them).
  uint64_t deadline_for(Reach mask) const {
    Picos target = stop_time;
    if (auto h = clock.horizon(mask); h && *h < target) target = *h;
    return clock.cycles() + cycles_until(target);
  }
  // Core cycles from now until the next event or the end of the run (after a flush).
  uint64_t cycles_to_deadline() {
    update_budget();
    return deadline > clock.cycles() ? deadline - clock.cycles() : 0;
  }

 private:
  // flush() where something is ahead or due: the debt paid, events run, the deadline again.
  void flush_crossing();
  void set_deadline(Picos target);
};

}  // namespace sim::cpu
