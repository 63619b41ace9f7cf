#include "../../core/hex.h"
#include "live_memory.h"

namespace sim::cpu {

namespace {

// Reads of a replayed call that were not made through the models, since each would have
// answered as the read before did: the bus still counts them and shows them among a fault's
// latest accesses, at their own cycles, as without fast-forward. Those that follow each other
// at even intervals (a wait's reads, a nibble's bits) are gathered here and handed to the bus as
// one run, before anything else reaches the bus or the clock's events run.
class PassedReads {
 public:
  explicit PassedReads(Bus& bus) : bus_(bus) {}
  // `passes` reads of `address` answering `value`, the first at core cycle `first`, each
  // `period` after the one before.
  [[gnu::always_inline]] void add(uint32_t address, uint8_t size, uint32_t value, uint64_t first, uint64_t period,
                                  uint64_t passes) {
    if (count_ != 0 && address == read_.address && value == read_.value && size == read_.size) {
      const uint64_t last = first_ + (count_ - 1) * period_;
      const uint64_t step = count_ > 1 ? period_ : first - first_;
      if (first > last && first - last == step && (passes == 1 || period == step)) {
        period_ = step;
        count_ += passes;
        return;
      }
    }
    start(address, size, value, first, period, passes);
  }
  // The run gathered so far to the bus, and a new one begun.
  [[gnu::noinline]] void start(uint32_t address, uint8_t size, uint32_t value, uint64_t first, uint64_t period,
                               uint64_t passes) {
    flush();
    read_ = {0, address, value, size, false};
    first_ = first;
    period_ = period;
    count_ = passes;
  }
  void flush() {
    if (count_ == 0) return;
    bus_.log_repeated_access(read_, first_, period_, count_);
    count_ = 0;
  }

 private:
  Bus& bus_;
  Bus::Repeated read_{};
  uint64_t first_ = 0, period_ = 0, count_ = 0;
};

}  // namespace

// ---- replayed calls ------------------------------------------------------------------------

CallRecording::Replay CallRecording::try_replay(thumb::Core& core, size_t* first) {
  CycleKeeper& keeper = cpu_.cycles;
  Clock& clock = keeper.clock;
  Bus& bus = cpu_.bus;
  RunningBlock& block = cpu_.block;
  if (cpu_.core.break_address() != kNoAddress || cpu_.core.stop_asked() || keeper.stop_due || keeper.ahead != 0)
    return Replay::kNotNow;
  CallMemo::Function* function = memo_.find(core.r[15]);
  if (function == nullptr) return Replay::kNone;
  auto ram = [this](uint32_t address, unsigned size) -> std::optional<uint32_t> {
    const uint8_t* p = MemoryWindows::in_ram(address, size) ? cpu_.memory.data_at(address, size, false) : nullptr;
    if (p == nullptr) return std::nullopt;
    uint32_t v = 0;
    std::memcpy(&v, p, size);
    return v;
  };
  // A function whose replays keep going another way at once (its result is what it reads) is
  // cheaper to run.
  if (function->fruitless > 64 && function->fruitless * 2 > function->replays) return Replay::kNotNow;
  size_t found = function->first_match(core, ram);
  if (found == function->calls.size()) return Replay::kNone;
  if (found > 0) {  // the recordings that match most often come first
    function->move_up(found);
    --found;
  }
  RecordedCall* call = function->calls[found].get();  // not const: a fork of it may be recorded
  keeper.update_budget();
  const uint64_t entry = cpu_.core_cycle();
  // The whole call before the next event or the end of the run: nothing but its own accesses
  // can change the models meanwhile, and no exception or stop can fall inside it.
  const uint64_t horizon = keeper.deadline;
  if (entry + call->cycles >= horizon) return Replay::kNotNow;
  ++function->replays;
  const thumb::Core at_entry = core;
  const uint64_t instructions_at_entry = cpu_.counts.executed;
  PassedReads passed(bus);
  block.cancel_block();  // the entry block is part of the call's count
  // A pass of a loop around the call proves nothing: it wrote, and its reads are not all known.
  loop_.forget();
  loop_.spoil_pass();
  // What each register read answered this time, those of every run passed over included once
  // `write_down_alike` has run. Only ever grown: each answer is written before it is read.
  std::vector<uint32_t>& reads = replay_reads_;
  if (reads.size() < call->accesses.size()) reads.resize(call->accesses.size());
  // Runs of alike reads passed over and not yet written down in `reads`.
  std::vector<AlikeRun>& alike = replay_alike_;
  alike.clear();
  auto write_down_alike = [&] {
    for (const AlikeRun& run : alike)
      std::fill(reads.begin() + static_cast<std::ptrdiff_t>(run.begin), reads.begin() + static_cast<std::ptrdiff_t>(run.end), run.value);
    alike.clear();
  };
  size_t stores_done = 0;
  auto apply_stores = [&](size_t upto) {
    for (; stores_done < upto; ++stores_done) {
      const RecordedStore& st = call->stores[stores_done];
      const uint32_t value = resolve(st.from, st.value, at_entry, reads.data());
      // Most are words: a copy of fixed width rather than one of any length.
      if (st.size == 4) std::memcpy(st.where, &value, 4);
      else std::memcpy(st.where, &value, st.size);
    }
  };
  // A fork of the call for what access j answered, if its own inputs hold too.
  auto fork_for = [&](size_t j, uint32_t value) -> RecordedCall* {
    for (const RecordedCall::Fork& f : call->forks) {
      if (f.at != j || f.value != value) continue;
      write_down_alike();  // a fork's own inputs and recording may take any earlier read's answer
      RecordedCall& c = *f.call;
      if (entry + c.cycles >= horizon) continue;
      // The parent's inputs and consulted reads hold, or the replay would not be here.
      bool ok = true;
      for (int n = 0; n < 15 && ok && c.own_key_registers != 0; ++n)
        ok = !(c.own_key_registers >> n & 1u) || at_entry.r[n] == c.entry.r[n];
      ok = ok && ((thumb::apsr_flags(at_entry) ^ thumb::apsr_flags(c.entry)) >> 28 & c.own_key_flags) == 0;
      for (size_t k = c.inherited_key_memory; k < c.key_memory.size() && ok; ++k) {
        const std::optional<uint32_t> v = ram(c.key_memory[k].address, c.key_memory[k].size);
        ok = v && *v == c.key_memory[k].value;
      }
      for (size_t i = 0; i < c.own_consulted.size() && ok; ++i) ok = reads[c.own_consulted[i]] == c.accesses[c.own_consulted[i]].value;
      if (ok) return &c;
    }
    return nullptr;
  };
  // The clock onto an access's cycle. Before the deadline no event falls due on the way (those
  // the call's own accesses brought ran above) and the run does not end: the clock only moves
  // on, and the keeper's limit, which follows the clock, is set again where the replay ends.
  auto clock_to = [&](uint64_t at_cycle) {
    if (at_cycle < keeper.deadline) [[likely]] {
      keeper.owed = 0;
      clock.advance_cycles(at_cycle - clock.cycles());
      return;
    }
    passed.flush();
    keeper.owed = at_cycle - clock.cycles();
    keeper.flush();
  };
  // Execution goes on from access k's instruction, the core as it was just before it; the
  // access itself is made (its read answered `value`), the clock where the replay left it.
  auto resume = [&](size_t k, uint32_t value) {
    passed.flush();
    write_down_alike();
    const RecordedAccess& a = call->accesses[k];
    const CallSnapshot& at = call->snapshots[k];
    const uint64_t core_cycle = entry + a.cycle, clock_cycle = cpu_.core_cycle();
    keeper.ahead = clock_cycle > core_cycle ? clock_cycle - core_cycle : 0;
    keeper.owed = clock_cycle > core_cycle ? 0 : core_cycle - clock.cycles();
    keeper.set_owed_limit();
    core = at.state.in_call(at_entry, reads.data());
    cpu_.counts.executed = instructions_at_entry + at.committed;
    cpu_.counts.skipped += at.committed;
    cpu_.counts.replayed += at.committed;
    const CachedBlock& b = cpu_.blocks.block_info(at.block_pc, at.block_size);
    block.begin(b);
    block.block_charged = at.charged;
    block.block_charged_cycles = at.charged_cycles;
    block.pending_fallthrough = kNoAddress;
    block.last_pc = b.pc;
    if (a.write) live_memory_->swallow_store();
    else live_memory_->inject(value);
    *first = at.index;
    if (at.committed < 8) ++function->fruitless;
  };
  // The accesses of the recording being replayed (a fork's from where the replay turns to it),
  // held here: the stores and the models' calls in between could, as far as the compiler
  // knows, have moved them.
  const RecordedAccess* accesses = call->accesses.data();
  size_t access_count = call->accesses.size();
  for (size_t j = 0; j < access_count; ++j) {
    const RecordedAccess& a = accesses[j];
    const uint64_t at_cycle = entry + a.cycle;
    // Events the call's own accesses brought that fall before this one, one at a time: should
    // one call for the core (an exception, a stop), the core answers at the first block that
    // begins after it, so execution goes on from the access before.
    bool events_ran = false;
    while (keeper.deadline < at_cycle) {
      passed.flush();
      keeper.owed = keeper.deadline - clock.cycles();
      keeper.flush();
      events_ran = true;
      if (!cpu_.core.core_called()) continue;
      if (j == 0) {  // nothing the call did is due before its first access
        cpu_.core.fail("emulator error: an event before a replayed call's first access", "call at " + hex(call->entry_pc),
                       at_entry.r[15]);
        keeper.set_owed_limit();
        return Replay::kFault;
      }
      resume(j - 1, reads[j - 1]);
      return Replay::kResumed;
    }
    apply_stores(a.stores_before);
    uint32_t value = 0;
    if (a.repeats && !events_ran) {
      value = reads[j - 1];  // the register just read, with no event since: it answers the same
      size_t last = j;
      if (a.alike_after != 0 && entry + accesses[j + a.alike_after].cycle < keeper.deadline) {
        // And so do the reads alike after it, up to the last, with no event due among them.
        alike.push_back({j, j + a.alike_after, value});
        if (call->alike_answers_used) write_down_alike();
        last = j + a.alike_after;
      }
      if (last == j || a.alike_even) {  // the run's last read ends it: its interval is the first one's
        const uint64_t period = last == j ? 0 : accesses[j + 1].cycle - a.cycle;
        passed.add(a.address, a.size, value, entry + a.cycle, period, last - j + 1);
      } else {
        for (size_t k = j; k <= last; ++k) passed.add(a.address, a.size, value, entry + accesses[k].cycle, 0, 1);
      }
      j = last;
      reads[j] = value;
    } else {
      passed.flush();
      clock_to(at_cycle);
      // The loop watch learns nothing from a pass with a replayed call (see below), so the
      // access goes to the bus without its bookkeeping, and to the model found when it was
      // recorded (the bus's map does not change while recordings live).
      if (a.write) bus.write(a.target, a.address, a.size, a.value);
      else value = bus.read(a.target, a.address, a.size) & (a.size >= 4 ? 0xFFFFFFFFu : (1u << (8 * a.size)) - 1);
      keeper.update_budget();  // an access can schedule events (a display's data valid after E rises)
      reads[j] = value;
      // An exception or a stop that the access, or an event due with it, brought: the core
      // answers once this instruction's block has run, so execution goes on from the
      // instruction, its access made. (Reads passed over reach no model and run no event: they
      // leave the NVIC and the stop request as the check before found them.)
      if (cpu_.core.core_called()) {
        resume(j, value);
        return Replay::kResumed;
      }
    }
    if (!a.checked || value == a.value) continue;
    if (RecordedCall* fork = fork_for(j, value)) {  // the same inputs went this way before
      call = fork;
      accesses = call->accesses.data();
      access_count = call->accesses.size();
      if (reads.size() < access_count) reads.resize(access_count);
      continue;
    }
    // The call goes another way from here; what it does is recorded as its fork for this answer.
    resume(j, value);
    if (call->forks.size() < RecordedCall::kMaxForks && memo_.may_record(call->entry_pc)) {
      recorder_.emplace(*call, j, at_entry, reads.data());
      rec_ = {call->entry_pc, at_entry.r[14] & ~1u, at_entry.r[13], entry, instructions_at_entry, cpu_.findings()};
      fork_parent_ = call;
      fork_at_ = static_cast<uint32_t>(j);
      fork_value_ = value;
      live_memory_->open_windows(false);
    }
    return Replay::kResumed;
  }
  passed.flush();
  apply_stores(call->stores.size());
  call->quick_exit.put_in_call(core, at_entry, reads.data());
  core.r[15] = at_entry.r[14] & ~1u;
  core.itstate = 0;
  keeper.owed = entry + call->cycles - clock.cycles();
  keeper.set_owed_limit();
  cpu_.counts.executed += call->instructions;
  cpu_.counts.skipped += call->instructions;
  cpu_.counts.replayed += call->instructions;
  block.pending_fallthrough = call->fallthrough;
  block.last_pc = call->last_block_pc;
  return Replay::kReplayed;
}

}  // namespace sim::cpu
