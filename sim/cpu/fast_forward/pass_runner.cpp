#include <cstring>

#include "loop_watch.h"

namespace sim::cpu {

// ---- passes run by the interpreter ---------------------------------------------------------

// The memory of passes run by the interpreter: RAM and code as they are, and the peripheral
// reads of the pass seen last, in the same order (nothing else may be read). Stores go to RAM
// at once, with what they overwrote kept so that an unfinished pass leaves no trace.
class LoopWatch::PassMemory : public thumb::Memory {
 public:
  PassMemory(const MemoryWindows& memory, const std::vector<PassRead>& reads, StoreLog& stores)
      : memory_(memory), reads_(reads), stores_(stores) {
    windows = memory.ram_and_flash();
  }

  void begin_pass() {
    next_read_ = 0;
    stores_.clear();
  }
  bool all_reads_made() const { return next_read_ == reads_.size(); }
  void undo() { stores_.undo(); }

  bool load(uint32_t address, unsigned size, uint32_t* value) override {  // past the windows: a peripheral
    if (next_read_ < reads_.size() && reads_[next_read_].address == address && reads_[next_read_].size == size) {
      *value = reads_[next_read_++].value;
      return true;
    }
    return false;
  }
  bool store(uint32_t address, unsigned size, uint32_t value) override {
    return stores_.store(memory_, address, size, value);
  }
  bool store_words(uint32_t address, const uint32_t* words, unsigned count) override {
    return stores_.store_words(memory_, address, words, count);
  }

 private:
  const MemoryWindows& memory_;
  const std::vector<PassRead>& reads_;
  size_t next_read_ = 0;
  StoreLog& stores_;
};

void LoopWatch::run_passes(const std::vector<PassRead>& reads, const Pass& seen,
                           const std::array<uint32_t, kLoopState.size()>& state) {
  CycleKeeper& keeper = cpu_.cycles;
  Clock& clock = keeper.clock;
  Bus& bus = cpu_.bus;
  const MemoryWindows& mem = cpu_.memory;
  // The cycles the engine owes stay owed, as they would if it ran the passes itself: the clock
  // moves only as it would have (below), so that whatever reads it next (a fault's report)
  // sees it as without fast-forward.
  keeper.update_budget();
  const uint64_t now = cpu_.core_cycle();  // the core's cycle, at the head
  // Every pass run here must end before the first event that may change what it reads (the
  // events before it run when the clock moves, below).
  const Reach mask = reach_of(reads);
  const uint64_t limit = keeper.deadline_for(mask);
  uint64_t budget = limit > now ? limit - now : 0;
  const uint32_t head = probe_.pc;
  thumb::Core core;
  for (int i = 0; i < 15; ++i) core.r[i] = state[i];  // r0-r12, SP, LR
  core.r[15] = head;
  const uint32_t apsr = state[15];  // xPSR: the flags in its top bits
  if (apsr & kItBits) return;       // a head inside an IT block: left to the engine
  if ((apsr & kThumbBit) == 0) return;  // out of Thumb state the next fetch faults
  thumb::set_apsr_flags(core, apsr);

  PassMemory memory(mem, reads, pass_undo_);
  uint64_t elapsed_cycles = 0, elapsed_instructions = 0;
  bool unsupported = false;
  // The first pass is priced as the engine prices it: blocks end after every instruction that
  // may branch, each block's cycles from its own start, a refill when a branch is taken; its
  // blocks, instructions and cycles must be those of the pass seen, or it does not count. Later
  // passes must run through the very same instructions, so they cost the same. A loop in flash
  // keeps that first pass's instructions (its plan) for its next visits: a pass through them
  // back to the head then has the path, instructions and cycles of the pass they were made
  // for, which are those of the pass seen.
  PassPlan* plan = pass_plans_.find(head, seen.path, seen.instructions, seen.cycles);
  // The walk of a first pass, instruction by instruction: its instructions go into `made`, kept
  // for the next visits if it went through flash only.
  auto walk_first_pass = [&](PassPlan& made) {
    made.head = PassPlan::kNone;
    made.trace.clear();
    made.pcs.clear();
    thumb::CostWalker walker;
    uint64_t path = (0 ^ uint64_t{head}) * 0x100000001B3ull;
    uint64_t cycles = 0, instructions = 0;
    bool back_at_head = false, all_in_flash = true;
    while (instructions < seen.instructions) {
      const uint32_t pc = core.r[15];
      const uint8_t* code = mem.code_at(pc, 4);
      if (code == nullptr) break;
      const thumb::Instruction instruction = thumb::decode_at(code, 4, 0);
      const unsigned len = instruction.length;
      cycles += walker.next(instruction);
      const thumb::Step step = thumb::execute(core, memory, instruction);
      if (step != thumb::Step::kDone) {
        unsupported = step == thumb::Step::kUnsupported;
        break;
      }
      made.trace.push_back(instruction);
      made.pcs.push_back(pc);
      all_in_flash = all_in_flash && MemoryWindows::in_flash(pc);
      ++instructions;
      if (!walker.last_may_branch()) continue;
      if (core.r[15] != pc + len) cycles += thumb::kRefillCycles;
      walker = thumb::CostWalker{};
      if (core.r[15] == head) {
        back_at_head = true;
        break;
      }
      path = (path ^ core.r[15]) * 0x100000001B3ull;
    }
    const bool complete = back_at_head && core.itstate == 0 && path == seen.path &&
                          instructions == seen.instructions && cycles == seen.cycles;
    if (complete && all_in_flash) {
      made.path = seen.path, made.instructions = seen.instructions, made.cycles = seen.cycles;
      made.head = head;
    }
    made.may_count = thumb::may_count(made.trace.data(), made.trace.size());
    return complete;
  };
  bool have_trace = false;
  bool try_counting = true;  // once, on the first pass after the one that made the trace
  thumb::Core first = core;
  thumb::Core last_pass_start = core;  // of the last pass run whole
  uint64_t jumped_instructions = 0;
  thumb::MovingWords words;  // the words of RAM the pass before stored, and their moves
  bool words_known = false;
  // The passes run so far put on the clock, as the engine would have left it: at their last
  // register read (each read puts the cycles before it on the clock, running the events due),
  // the cycles after it owed, as the engine owes them until the next event or access.
  uint64_t committed_cycles = 0;
  const auto commit = [&] {
    const uint64_t cycles = elapsed_cycles - committed_cycles;
    const uint64_t passes = cycles / seen.cycles;
    if (passes == 0) return;
    bus.log_repeated(reads.data(), reads.size(), now + committed_cycles, seen.cycles, passes);
    if (!reads.empty()) {
      const uint64_t to_last_read = (passes - 1) * seen.cycles + reads.back().cycle;
      clock.advance_cycles(keeper.owed + to_last_read);
      keeper.owed = cycles - to_last_read;
    } else {
      keeper.owed += cycles;
    }
    committed_cycles = elapsed_cycles;
  };
  for (;;) {
    if (elapsed_cycles + seen.cycles >= budget) {
      // The horizon may have moved since: a narrow event whose lead ended it has run by the
      // passes' last read, and what it scheduled declares afresh. The passes so far go on the
      // clock, and those the new horizon leaves room for run on, counted again.
      if (reads.empty() || elapsed_cycles == committed_cycles || !have_trace) break;
      commit();
      const uint64_t moved = keeper.deadline_for(mask);
      budget = moved > now ? moved - now : 0;
      if (elapsed_cycles + seen.cycles >= budget) break;
      first = last_pass_start;
      try_counting = true;
    }
    const thumb::Core before = core;
    if (have_trace && try_counting && !plan->may_count) try_counting = false;  // never a counter
    if (try_counting && have_trace) words_known = stored_words(&words);
    memory.begin_pass();
    bool complete = false;
    uint64_t instructions = 0;
    if (!have_trace) {
      if (plan != nullptr) {
        thumb::Step stopped;
        instructions = thumb::execute_trace(core, memory, plan->trace.data(), plan->pcs.data(), plan->trace.size(),
                                            &stopped);
        complete = instructions == plan->trace.size() && core.r[15] == head && core.itstate == 0;
        if (!complete) {  // gone another way this time: walked as if no plan had been made
          memory.undo();
          core = before;
          memory.begin_pass();
          plan = nullptr;
        }
      }
      if (plan == nullptr) {
        PassPlan& made = pass_plans_.slot(head);
        complete = walk_first_pass(made);
        instructions = made.trace.size();
        if (complete) plan = &made;
      }
      have_trace = complete;
    } else if (try_counting && words_known) {
      // A counter: the passes ahead that are sure to go the same way are jumped over whole.
      try_counting = false;
      const std::vector<thumb::Decoded>& trace = plan->trace;
      std::array<uint32_t, 15> stride{};
      for (int i = 0; i < 15; ++i) stride[i] = before.r[i] - first.r[i];
      const thumb::CountedPass counted =
          thumb::counted_pass(core, memory, trace.data(), plan->pcs.data(), trace.size(), stride, words);
      instructions = counted.executed;
      complete = instructions == trace.size() && core.r[15] == head && core.itstate == 0;
      bool steady = complete && memory.all_reads_made() && counted.same_path_passes > 1;
      for (int i = 0; i < 15 && steady; ++i) steady = core.r[i] - before.r[i] == stride[i];
      thumb::MovingWords moved;
      steady = steady && stored_words(&moved) && moved == words;
      if (steady && elapsed_cycles + 2 * seen.cycles < budget) {
        // Passes 0 (this one) to same_path_passes - 1 take this path. Of those after this one,
        // all but the last that fit before the event are jumped; that last one runs, so that
        // the flags are what it leaves.
        const uint64_t fitting = (budget - (elapsed_cycles + seen.cycles) - 1) / seen.cycles;
        const uint64_t sure = std::min(counted.same_path_passes - 1, fitting);
        if (sure >= 2) {
          const uint64_t jump = sure - 1;
          for (int i = 0; i < 15; ++i) core.r[i] += static_cast<uint32_t>(jump) * stride[i];
          for (const thumb::MovingWord& w : words) {  // through the pass's memory: undone with it
            uint32_t value = 0;
            std::memcpy(&value, mem.data_at(w.address, 4, true), 4);
            memory.store(w.address, 4, value + static_cast<uint32_t>(jump) * w.stride);
          }
          elapsed_cycles += jump * seen.cycles;
          elapsed_instructions += jump * trace.size();
          jumped_instructions += jump * trace.size();
        }
      }
    } else {
      thumb::Step stopped;
      const size_t size = plan->trace.size();
      instructions = thumb::execute_trace(core, memory, plan->trace.data(), plan->pcs.data(), size, &stopped);
      complete = instructions == size && core.r[15] == head && core.itstate == 0;
    }
    // It also had to make exactly the reads of the pass seen, so that the models would have
    // answered the same.
    if (!complete || !memory.all_reads_made() || elapsed_cycles + seen.cycles >= budget) {
      memory.undo();
      core = before;
      break;
    }
    elapsed_cycles += seen.cycles;
    elapsed_instructions += instructions;
    last_pass_start = before;
  }
  // An instruction it does not know after some passes is the way out of the loop; before any,
  // it may be in the loop itself: after a few such tries the loop is left to the engine.
  if (elapsed_instructions == 0) {
    if (unsupported && ++probe_.fruitless >= 3) probe_.not_interpretable = true;
    return;
  }
  probe_.fruitless = 0;
  // Back into the engine: only what the passes changed (a counter, the flags).
  for (int i = 0; i < 15; ++i)
    if (core.r[i] != state[i]) cpu_.registers.set_reg(kLoopState[i], core.r[i]);
  const uint32_t flags = thumb::apsr_flags(core);
  if (flags != (apsr & 0xF0000000u)) cpu_.registers.set_reg(UC_ARM_REG_APSR_NZCV, flags);
  // Every pass made the reads of the pass seen, at the same cycles into it.
  commit();
  cpu_.counts.executed += elapsed_instructions;
  cpu_.counts.skipped += elapsed_instructions;
  cpu_.counts.interpreted += elapsed_instructions - jumped_instructions;
  // The head's block, about to run, now starts the pass after those: the engine reads the
  // registers afresh after a block hook.
  forget();
  keeper.update_budget();
}

bool LoopWatch::stored_words(thumb::MovingWords* words) const {
  words->count = 0;
  for (const StoreLog::Entry& u : pass_undo_.entries()) {
    if (u.size != 4) return false;
    uint32_t address = 0;
    if (!cpu_.memory.ram_address(u.where, &address)) return false;
    if (words->contains(address)) continue;  // its first record holds its value before the pass
    uint32_t now = 0;
    std::memcpy(&now, u.where, 4);
    if (!words->add({address, now - u.old})) return false;
  }
  return true;
}

}  // namespace sim::cpu
