#include "loop_watch.h"

namespace sim::cpu {

// ---- fast-forward --------------------------------------------------------------------------

// (Past the head, the usual backward branch is a leaf: the head's work is in head_begins.)
[[gnu::noinline]] void LoopWatch::turn_begins(uint32_t pc, const CachedBlock& info) {
  if (pc == probe_.pc || probe_.pc == kNoAddress || pass_.blocks > kMaxPassBlocks || pc == other_loops_[0] ||
      pc == other_loops_[1])
    return head_begins(pc, info);
  other_loops_ = {pc, other_loops_[0]};
  count(info);
}

[[gnu::noinline]] void LoopWatch::head_begins(uint32_t pc, const CachedBlock& info) {
  if (pc == probe_.pc) {
    at_loop_head();
  } else {
    probe_ = LoopProbe{};
    probe_.pc = pc;
    begin_pass();
  }
  other_loops_ = {kNoAddress, kNoAddress};
  count(info);
}

void LoopWatch::at_loop_head() {
  CycleKeeper& keeper = cpu_.cycles;
  Clock& clock = keeper.clock;
  Bus& bus = cpu_.bus;
  LoopProbe& p = probe_;
  const Pass last = pass_;  // the pass that has just ended
  const uint64_t signature = mmio_signature_;
  const bool no_writes = mmio_writes_ == 0 && !last.has_fp;  // to peripherals, that is
  // The reads of the pass that ended; the buffers swap so that neither is allocated again.
  last_pass_reads_.swap(pass_reads_);
  const std::vector<PassRead>& reads = last_pass_reads_;
  const bool reads_complete = !pass_reads_overflow_;
  const bool reported = pass_reported();
  p.ran |= clock.take_ran_reach();
  begin_pass();
  if (last.blocks == 0) return;  // back at the head after running passes here
  if (!no_writes || !reads_complete || reported) {
    forget();
    return;
  }
  if (p.wait > 0) {
    --p.wait;
    forget();
    return;
  }
  const std::array<uint32_t, kLoopState.size()> state = cpu_.registers.loop_state();
  // Evidence from the pass before: no event since that could change what the pass read (or
  // the core), the same path through the same blocks, the same peripheral registers read with
  // the same values.
  const Reach mask = reach_of(reads);
  const bool evidence = p.have && (p.ran & (mask | kReachCore)) == 0;
  const bool same_pass = evidence && last.path == p.path && last.instructions == p.instructions && signature == p.signature;
  const bool same_state = evidence && last.quiet && state == p.state;
  // Idle: the last two passes each wrote nothing and left the registers as they found them,
  // the latest like the one before; every further pass is the same until an event. A pass that
  // read no peripheral needs no second: without a read that could have changed a model, one
  // pass that leaves the registers (and, writing nothing, RAM) as it found them is every pass.
  const bool idle = same_state && same_pass && (p.repeated || reads.empty());
  const bool was_seen = p.have;
  p.repeated = same_state;
  p.have = true;
  p.state = state;
  p.signature = signature;
  p.path = last.path;
  p.instructions = last.instructions;
  p.ran = 0;
  if (!was_seen) return;
  // (A loop of register instructions only runs faster in the engine than here.)
  const bool worth_interpreting = !reads.empty() || !last.quiet;
  if (same_pass && !same_state && !p.not_interpretable && worth_interpreting) {
    // A loop that counts (a bounded wait, a delay): its passes repeat the same reads, so they
    // can run here, exactly, up to the next event.
    p.backoff = 0;
    if (!keeper.deadline_due()) run_passes(reads, last, state);
    return;
  }
  if (!same_state) {
    // A loop that changes something every pass in ways not worth following: look again less
    // and less often.
    p.wait = p.backoff;
    p.backoff = std::min<uint32_t>(p.backoff * 2 + 1, 63);
    return;
  }
  p.backoff = 0;
  if (!idle || keeper.deadline_due()) return;  // an event due now must run and be seen first

  keeper.flush();
  const uint64_t pass_cycles = last.cycles;
  if (pass_cycles == 0) return;
  // Whole passes that end strictly before the first event that may change what they read:
  // every register access of a skipped pass would have seen the models as they are now. The
  // events before it run as the clock passes them; what they schedule moves the horizon.
  uint64_t passes = 0;
  for (;;) {
    const uint64_t limit = keeper.deadline_for(mask);
    const uint64_t cycles = limit > clock.cycles() ? limit - clock.cycles() : 0;
    if (cycles <= pass_cycles) break;
    const uint64_t n = (cycles - 1) / pass_cycles;
    bus.log_repeated(reads.data(), reads.size(), clock.cycles(), pass_cycles, n);
    clock.advance_cycles(n * pass_cycles);  // each pass's back-branch refill included
    passes += n;
  }
  p.ran |= clock.take_ran_reach();  // (none of it in `mask`)
  cpu_.counts.executed += passes * last.instructions;
  cpu_.counts.skipped += passes * last.instructions;
  keeper.update_budget();
}

}  // namespace sim::cpu
