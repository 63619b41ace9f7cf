#include <optional>

#include "emulator_impl.h"

namespace sim {

// ---- exceptions taken inside the interpreter -------------------------------------------------

// The tick that ends an idle wait arrives at a block start the interpreter reaches (the loop
// watch jumped the wait up to it). The engine's way in and out of its handler costs far more
// than the handler: registers handed over both ways, the entry and return stubs run by the
// engine, the return through its interrupt hook. So the interpreter tries the whole exception
// itself first: the frame stacked as enter() stacks it, the handler's flash blocks run and
// priced as the engine prices them, the return unstacked as exit_exception() does. It keeps
// the outcome only if nothing in it could have gone otherwise in the engine: every block one
// the interpreter runs in the engine's stead, every access to RAM, nothing else pending, no
// event or end of run due at any of its block starts, no stop, no loop-watch head met. Else
// the RAM it wrote is put back and the engine takes the exception as before.

// RAM and flash as they are; stores kept with what they overwrote, so that a handler left to
// the engine leaves no trace. Anything else (a peripheral, system memory) is refused: the
// engine's.
class Emulator::Impl::HandlerMemory : public thumb::Memory {
 public:
  HandlerMemory(const MemoryWindows& memory, StoreLog& stores) : memory_(memory), stores_(stores) {
    windows = memory.ram_and_flash();
    stores_.clear();
  }
  bool load(uint32_t, unsigned, uint32_t*) override { return false; }
  bool store(uint32_t address, unsigned size, uint32_t value) override {
    return stores_.store(memory_, address, size, value);
  }
  bool store_words(uint32_t address, const uint32_t* words, unsigned count) override {
    return stores_.store_words(memory_, address, words, count);
  }
  void undo() { stores_.undo(); }

 private:
  const MemoryWindows& memory_;
  StoreLog& stores_;
};

bool Emulator::Impl::take_in_interpreter(uint32_t return_pc, uint32_t size) {
  HandlerTrial& trial = handler_trial;
  if (trial.running || !self.fast_forward_ || calls.active() || debugging || ahead != 0 ||
      hand_in.leave_to_engine != kNoAddress || stop_requested || stop_due)
    return false;
  const int exception = exception_to_take();
  // Another exception pending could preempt the handler, or follow it at its return.
  if (exception == 0 || nvic.any_takeable_besides(exception)) return false;
  if (trial.wait[exception] > 0) {
    --trial.wait[exception];
    return false;
  }
  if (active.empty() && (reg(UC_ARM_REG_CONTROL) & 2u)) return false;  // the engine reports it
  const ExceptionFrame frame = frame_to_stack(return_pc);
  const uint8_t* vector_at =
      data_at((chip.scb().vtor() & ~0x7Fu) + 4u * static_cast<uint32_t>(exception), 4, false);
  uint32_t vector = 0;
  if (vector_at != nullptr) std::memcpy(&vector, vector_at, 4);
  if (!in_ram(frame.sp, kFrameBytes) || (vector & 1u) == 0) return false;  // faults: the engine's to report
  const uint32_t exc_return = exc_return_for(active.size() + 1);

  thumb::Core core = *hand_in.core();
  core.r[13] = frame.sp;
  core.r[14] = exc_return;
  core.r[15] = vector & ~1u;
  HandlerMemory memory(*this, trial.stores);
  for (uint32_t i = 0; i < frame.words.size(); ++i) memory.store(frame.sp + 4 * i, 4, frame.words[i]);
  trial.blocks.clear();
  // The core's cycle at each block start, as on_block would see it: what is owed now (the
  // block at return_pc does not run), the entry, the blocks before with their refills.
  uint64_t at = clock.cycles() + owed + kEntryCycles;
  uint32_t fallthrough = kNoAddress, last = last_pc;
  uint64_t pass_blocks = loop.pass_blocks();
  static constexpr size_t kMaxHandlerBlocks = 1024;
  bool back = false;      // the handler returned
  bool now_only = false;  // held back by the moment (an event or the end of the run due), not by the handler
  while (trial.blocks.size() < kMaxHandlerBlocks) {
    const uint32_t pc = core.r[15];
    const CachedBlock* block = in_flash(pc) ? &cache_slot(pc) : nullptr;
    if (block == nullptr || block->pc != pc || !block->interpretable || !block->seen_outside_it ||
        pc == break_pc || pc == default_handler || pc == loop.head())
      break;
    const bool refill = fallthrough != kNoAddress && pc != fallthrough;
    if (refill) at += thumb::kRefillCycles;
    if (at >= deadline) {  // an event, or the end of the run, falls due at this start
      now_only = true;
      break;
    }
    // A new loop head for the loop watch: what it does there is on_block's.
    if (pc <= last && (loop.head() == kNoAddress || pass_blocks > LoopWatch::kMaxPassBlocks)) break;
    thumb::Step stopped;
    if (thumb::execute_block(core, memory, block->decoded.data(), block->decoded.size(), &stopped) !=
        block->decoded.size())
      break;
    trial.blocks.push_back({block, refill});
    at += block->cost.cycles;
    fallthrough = block->fallthrough();
    last = pc;
    ++pass_blocks;
    if (core.r[15] >= kExcReturnMagic) {
      back = true;
      break;
    }
  }
  // The return as exit_exception() checks it; and back to where the exception came in with the
  // xPSR it left (a handler that rewrites its frame goes on elsewhere: the engine's).
  std::array<uint32_t, 8> words{};
  if (back && in_ram(core.r[13], kFrameBytes))
    std::memcpy(words.data(), data_at(core.r[13], kFrameBytes, false), kFrameBytes);
  if (!back || (core.r[15] | 1u) != exc_return || !in_ram(core.r[13], kFrameBytes) || core.itstate != 0 ||
      words[6] != frame.words[6] || words[7] != frame.words[7]) {
    memory.undo();
    if (!now_only) {  // a handler the engine had to take: tried again less and less often
      trial.wait[exception] = trial.backoff[exception];
      trial.backoff[exception] = static_cast<uint8_t>(std::min(trial.backoff[exception] * 2 + 1, 63));
    }
    return false;
  }
  trial.backoff[exception] = 0;

  // Kept: the entry, the handler's blocks and the return, as the engine would have made them.
  cancel_block();  // the block at return_pc did not run; the handler ran instead
  begin_handler(exception, frame);
  for (const auto& [block, refill] : trial.blocks) {
    if (refill) {
      owed += thumb::kRefillCycles;
      loop.refill();
    }
    owed += block->cost.cycles;
    self.instructions_ += block->instructions;
    self.skipped_instructions_ += block->instructions;
    self.interpreted_instructions_ += block->instructions;
    loop.count(*block);
  }
  if (return_pc == loop.head()) {
    // Back at the head of the loop being watched: a pass with a handler in it tells nothing of
    // the loop's passes, and those after it read what the handler changed. They are watched
    // afresh from here, the first of them starting now.
    loop.forget();
    loop.begin_pass();
  }
  last_pc = trial.blocks.back().first->pc;
  running = trial.blocks.back().first;
  pending_fallthrough = kNoAddress;  // the return's cycles hold the refill
  *hand_in.core() = core;
  set_reg(UC_ARM_REG_PC, end_handler(words, core.r[13]));
  ++self.interpreted_exceptions_;
  if (loop.head() != kNoAddress && exception == Nvic::kSysTick) {
    tick_batch.handler.swap(trial.blocks);  // the blocks of the tick just kept
    batch_ticks(return_pc, exc_return, vector);
  } else {
    tick_batch.last.fill(TickPoint{});
  }
  // Back where the exception came in: the block there begins now, as it would after the
  // engine's return, the loop watch seeing the pass the handler ran in.
  trial.running = true;
  on_block(return_pc, size);
  trial.running = false;
  return true;
}

// ---- ticks inside an idle wait, k at a time --------------------------------------------------

// Most ticks fall inside a wait on VORN_Time (Delayms): between two of them the wait is jumped,
// the tick is taken at its head, the handler moves a few words of RAM and returns there. Two
// returns a SysTick period apart that find the core's account alike (the same cycles owed, the
// same distance to the next wrap, the same handler path, the loop watch standing the same, no
// event that may reach the core, no register access in between) show what a period does to
// the bookkeeping; its instructions are the only part that depends on what the handler
// changed. So the periods after it run here, each as one pass of the wait's instructions (a
// second one checking that the wait is idle, unless the first ended as it began in all it
// reads: every further pass of the period is the same) and
// the handler's blocks on RAM, with nothing else: the clock, SysTick, NVIC and the counts are
// moved on once at the end by the periods' number. A period whose instructions go otherwise
// (the wait ends, a software timer calls back, VORN_Time2 reaches 0) is put back and left to
// the usual way, as is every period that could reach the first other event that may reach the
// core, or the end of the run. Most of those units are not even run: one of them followed
// instruction by instruction shows how many after it go its way, moving every register and
// word it writes by the same amount each unit, and those are written at once (jump_units()).

// RAM and flash as they are; nothing past them (a peripheral). Stores, kept for undoing, only
// where the period makes them (the entry and the handler, never the wait).
class Emulator::Impl::PeriodMemory : public thumb::Memory {
 public:
  PeriodMemory(const MemoryWindows& memory, StoreLog& stores) : memory_(memory), stores_(stores) {
    windows = memory.ram_and_flash();
  }
  bool load(uint32_t, unsigned, uint32_t*) override { return false; }
  bool store(uint32_t address, unsigned size, uint32_t value) override {
    return stores_allowed && stores_.store(memory_, address, size, value);
  }
  bool store_words(uint32_t address, const uint32_t* words, unsigned count) override {
    return stores_allowed && stores_.store_words(memory_, address, words, count);
  }
  bool stores_allowed = false;

 private:
  const MemoryWindows& memory_;
  StoreLog& stores_;
};

namespace {

constexpr uint64_t kFnvPrime = 0x100000001B3ull;
constexpr uint64_t kNoEvent = ~uint64_t{0};
// A wait's pass runs through a few blocks at most; anything longer is not a wait.
constexpr size_t kMaxWaitBlocks = 8;

// Alike in the registers `registers` (r0-r14), the flags and ITSTATE.
bool same_inputs(const thumb::Core& a, const thumb::Core& b, uint16_t registers) {
  for (int i = 0; i < 15; ++i)
    if ((registers >> i & 1u) != 0 && a.r[i] != b.r[i]) return false;
  return a.n == b.n && a.z == b.z && a.c == b.c && a.v == b.v && a.itstate == b.itstate;
}

bool same_core(const thumb::Core& a, const thumb::Core& b) { return a.r[15] == b.r[15] && same_inputs(a, b, 0x7FFF); }

}  // namespace

bool Emulator::Impl::tick_period(thumb::Core& core, uint32_t entry_pc, uint32_t xpsr_rest, uint32_t exc_return,
                                 uint32_t vector, thumb::PassFollower* follow) {
  TickBatch& b = tick_batch;
  PeriodMemory memory(*this, b.stores);
  const uint32_t head = loop.head();
  // A block's instructions, followed where asked.
  auto execute = [&](const CachedBlock& block) {
    if (follow == nullptr) {
      thumb::Step stopped;
      return thumb::execute_block(core, memory, block.decoded.data(), block.decoded.size(), &stopped) ==
             block.decoded.size();
    }
    for (const thumb::Decoded& d : block.decoded)
      if (follow->step(core, memory, d) != thumb::Step::kDone) return false;
    return true;
  };
  // One block of the wait, the `i`-th of its pass from the head.
  enum class As { kAny, kRecorded, kRecording };
  auto run = [&](size_t i, As as) {
    const uint32_t pc = core.r[15];
    const CachedBlock* block = in_flash(pc) ? &cache_slot(pc) : nullptr;
    if (block == nullptr || block->pc != pc || !block->interpretable || !block->seen_outside_it || i >= kMaxWaitBlocks)
      return false;
    if (as == As::kRecording) b.wait.push_back(block);
    else if (as == As::kRecorded && (i >= b.wait.size() || b.wait[i] != block)) return false;
    return execute(*block);
  };
  // From the return to the head: the rest of the pass the tick came in, the last blocks of the
  // wait's pass (checked below, once that is known).
  std::array<uint32_t, kMaxWaitBlocks> tail{};
  size_t tail_blocks = 0;
  for (; core.r[15] != head; ++tail_blocks) {
    if (tail_blocks == kMaxWaitBlocks) return false;
    tail[tail_blocks] = core.r[15];
    if (!run(tail_blocks, As::kAny)) return false;
  }
  // The wait's first whole pass and its second, which must leave the core as the first did:
  // every further pass of the period is the same.
  const bool record = b.wait.empty();
  const thumb::Core at_head = core;
  thumb::Core after_first;
  for (int pass = 0; pass < 2; ++pass) {
    size_t i = 0;
    uint64_t path = 0, instructions = 0;
    do {
      const uint32_t pc = core.r[15];
      if (!run(i, record && pass == 0 ? As::kRecording : As::kRecorded)) return false;
      path = (path ^ pc) * kFnvPrime;
      instructions += b.wait[i]->instructions;
      ++i;
    } while (core.r[15] != head);
    if (i != b.wait.size()) return false;
    // The pass the loop watch jumped in the periods seen.
    if (pass == 0 && (path != loop.seen_path() || instructions != loop.seen_instructions())) return false;
    if (pass == 0 && record) {
      ReadFirst inputs;
      for (const CachedBlock* block : b.wait)
        for (const thumb::Decoded& d : block->decoded) inputs.add(d);
      b.wait_reads_first = inputs.registers;
      b.wait_repeats = inputs.repeats();
    }
    if (pass == 0) {
      after_first = core;
      // The pass began and ended alike in what it reads before writing, and it stores
      // nothing: the second would leave the core as the first did.
      if (same_inputs(at_head, core, b.wait_reads_first)) break;
    } else if (!same_core(core, after_first)) {
      return false;
    }
  }
  for (size_t i = 0; i < tail_blocks; ++i)
    if (tail_blocks >= b.wait.size() || b.wait[b.wait.size() - tail_blocks + i]->pc != tail[i]) return false;
  // Into the pass the next tick comes in, up to the block where it does.
  for (size_t i = 0; core.r[15] != entry_pc; ++i)
    if (i + 1 >= b.wait.size() || !run(i, As::kRecorded)) return false;
  if (core.itstate != 0) return false;
  // The entry, as take_in_interpreter() makes it.
  const ExceptionFrame frame = entry_frame({core.r[0], core.r[1], core.r[2], core.r[3]}, core.r[12], core.r[14],
                                           entry_pc, xpsr_rest | thumb::apsr_flags(core), core.r[13]);
  if (!in_ram(frame.sp, kFrameBytes)) return false;
  memory.stores_allowed = true;
  for (uint32_t i = 0; i < frame.words.size(); ++i) memory.store(frame.sp + 4 * i, 4, frame.words[i]);
  if (follow != nullptr) follow->enter(frame.sp);
  core.r[13] = frame.sp;
  core.r[14] = exc_return;
  core.r[15] = vector & ~1u;
  // The handler, through the very blocks of the ticks seen.
  for (const auto& [block, refill] : b.handler)
    if (core.r[15] != block->pc || !execute(*block)) return false;
  // The return, as exit_exception() checks it, to where the tick came in with the xPSR it left.
  if (core.r[15] < kExcReturnMagic || (core.r[15] | 1u) != exc_return || core.itstate != 0 ||
      !in_ram(core.r[13], kFrameBytes))
    return false;
  std::array<uint32_t, 8> words{};
  std::memcpy(words.data(), data_at(core.r[13], kFrameBytes, false), kFrameBytes);
  if (words[6] != frame.words[6] || words[7] != frame.words[7]) return false;
  if (follow != nullptr) follow->leave(core);
  for (int i = 0; i < 4; ++i) core.r[i] = words[i];
  core.r[12] = words[4];
  core.r[14] = words[5];
  thumb::set_apsr_flags(core, words[7]);
  core.r[13] = sp_after_return(core.r[13], words[7]);
  core.r[15] = words[6];
  return true;
}

// The words of RAM the unit just run stored (b.stores), each with its move over the unit, in
// the order first stored; false where two of its stores overlap otherwise than alike.
bool Emulator::Impl::unit_words(std::vector<thumb::MovingWord>* words) const {
  words->clear();
  for (const StoreLog::Entry& e : tick_batch.stores.entries()) {
    uint32_t address = 0;
    if (!ram_address(e.where, &address)) return false;
    bool seen = false;
    for (const thumb::MovingWord& w : *words) {
      if (w.address == address && w.size == e.size) seen = true;  // its first record holds its value before
      else if (address < w.address + w.size && w.address < address + e.size) return false;
    }
    if (seen) continue;
    uint32_t now = 0;
    std::memcpy(&now, e.where, e.size);
    const uint32_t mask = e.size == 4 ? ~0u : (1u << (8 * e.size)) - 1u;
    words->push_back({address, (now - e.old) & mask, static_cast<uint8_t>(e.size)});
  }
  return true;
}

// After a unit followed on the moves `stride` and `words`: where it moved every register and
// word by them and the units after it are sure to go its way, those up to the last that may
// run (`left` of them) but one are done at once, the moves times their number (the one after
// them runs). False, with nothing changed, where the evidence is not there.
bool Emulator::Impl::jump_units(const thumb::PassFollower& follower, const thumb::Core& before, thumb::Core& core,
                                const std::array<uint32_t, 15>& stride, const std::vector<thumb::MovingWord>& words,
                                uint64_t left, uint64_t* units) {
  TickBatch& b = tick_batch;
  // The wait's pass run once stands for all of a period's passes, whatever the registers hold.
  if (!b.wait_repeats || left < 2) return false;
  const uint64_t same = follower.same_path_passes();
  if (same < 2) return false;
  for (int i = 0; i < 15; ++i)
    if (core.r[i] - before.r[i] != stride[i]) return false;
  if (!unit_words(&b.moved) || b.moved.size() != words.size()) return false;
  for (size_t i = 0; i < words.size(); ++i)
    if (b.moved[i].address != words[i].address || b.moved[i].size != words[i].size ||
        b.moved[i].stride != words[i].stride)
      return false;
  // Units 0 (this one) to same - 1 take its path.
  const uint64_t jump = std::min(same - 1, left - 1);
  const uint32_t times = static_cast<uint32_t>(jump);
  for (int i = 0; i < 15; ++i) core.r[i] += times * stride[i];
  for (const thumb::MovingWord& w : words) {
    if (w.stride == 0 || w.size != 4) continue;
    uint8_t* at = data_at(w.address, 4, true);
    uint32_t value = 0;
    std::memcpy(&value, at, 4);
    value += times * w.stride;
    std::memcpy(at, &value, 4);
  }
  *units += jump;
  return true;
}

void Emulator::Impl::batch_ticks(uint32_t head, uint32_t exc_return, uint32_t vector) {
  TickBatch& b = tick_batch;
  SysTickTimer& systick = chip.systick();
  const uint64_t period = systick.period_cycles();
  TickPoint now;
  now.valid = true;
  now.head = head;
  for (const auto& [block, refill] : b.handler) now.handler_path = (now.handler_path ^ block->pc ^ refill) * kFnvPrime;
  now.core_cycle = clock.cycles() + owed;
  now.owed = owed;
  now.wrap_cycle = systick.next_wrap_cycles();
  now.wraps = systick.wraps();
  now.watch = loop.standing();
  now.now = clock.now();
  // What the periods read is RAM and flash only, no peripheral: mask 0, as the idle jump
  // takes what its pass reads.
  const std::optional<Picos> other = clock.horizon_besides(0, systick.wrap_event());
  now.other_event = other ? *other : kNoEvent;
  now.instructions = self.instructions_;
  now.skipped = self.skipped_instructions_;
  now.interpreted = self.interpreted_instructions_;
  now.replayed = self.replayed_instructions_;
  now.exceptions = self.interpreted_exceptions_;
  now.accesses = chip.bus().access_count();
  std::array<TickPoint, TickBatch::kMaxUnit> seen = b.last;
  for (size_t i = b.last.size() - 1; i > 0; --i) b.last[i] = b.last[i - 1];
  b.last[0] = now;
  if (!self.tick_batching_ || now.wrap_cycle == 0 || debug != nullptr || break_pc != kNoAddress) return;
  // The unit seen: m periods, m wraps and nothing else run or accessed, and it ended as it
  // began (the shortest such unit).
  uint64_t unit = 0;
  for (uint64_t m = 1; m <= TickBatch::kMaxUnit && unit == 0; ++m) {
    const TickPoint& then = seen[m - 1];
    bool alike = then.valid && then.head == now.head && then.handler_path == now.handler_path &&
                       then.owed == now.owed && then.watch == now.watch && now.wraps == then.wraps + m &&
                       now.core_cycle == then.core_cycle + m * period && now.wrap_cycle == then.wrap_cycle + m * period &&
                       then.other_event > now.now && now.accesses == then.accesses;
    for (uint64_t i = 0; i + 1 < m && alike; ++i) alike = seen[i].valid && seen[i].handler_path == now.handler_path;
    if (alike) unit = m;
  }
  if (unit == 0 || now.wraps == b.fails_at) return;
  const TickPoint& then = seen[unit - 1];
  // Units that end, with the one after them, before the first other event that may reach the
  // core, or the end of the run: the last before that runs the usual way. The events before it
  // run as the clock passes them below, after the periods: they change nothing the periods read.
  Picos target = stop_time;
  if (other && *other < target) target = *other;
  const uint64_t limit = clock.cycles() + cycles_until(target);
  const uint64_t unit_cycles = unit * period;
  if (limit <= now.core_cycle + 2 * unit_cycles) return;
  const uint64_t most = (limit - now.core_cycle - 1) / unit_cycles - 1;

  thumb::Core core = *hand_in.core();
  const uint32_t xpsr_rest = reg(UC_ARM_REG_XPSR) & 0x0FFFFFFFu;
  b.wait.clear();
  uint64_t units = 0;
  // The first unit is followed (thumb::PassFollower, as a counting loop's pass is) on the moves
  // the latest batch of this wait learned, where there is one; else its own moves (of the
  // registers, and of every word it stored) are the evidence the second is followed on.
  TickBatch::Moves* learned = &b.learned[0];
  for (TickBatch::Moves& l : b.learned)
    if (l.head == now.head) learned = &l;
  if (learned->head != now.head) learned = &b.learned[b.next_learned++ % b.learned.size()];
  const bool known = learned->head == now.head && learned->handler_path == now.handler_path && learned->unit == unit;
  TickBatch::Moves seen_first;
  bool jumped = false;
  for (; units < most; ++units) {
    // A unit whose periods do not all go alike is put back whole.
    const thumb::Core before = core;
    b.stores.clear();
    const TickBatch::Moves* moves = nullptr;
    if (!jumped && units == 0 && known) moves = learned;
    if (!jumped && units == 1 && seen_first.unit != 0) moves = &seen_first;
    std::optional<thumb::PassFollower> follower;
    if (moves != nullptr)
      follower.emplace(moves->stride, moves->words.data(), moves->words.size(), thumb::Following{.periods = true});
    uint64_t m = 0;
    // Period j of the unit returns where the tick unit - 1 - j returns before `now` did.
    while (m < unit && tick_period(core, m + 1 < unit ? seen[unit - 2 - m].head : now.head, xpsr_rest, exc_return,
                                   vector, follower ? &*follower : nullptr))
      ++m;
    if (m < unit) {
      b.stores.undo();
      core = before;
      // The period that went otherwise: a batch tried from its start would go so again.
      b.fails_at = now.wraps + units * unit + m;
      break;
    }
    if (follower && jump_units(*follower, before, core, moves->stride, moves->words, most - units - 1, &units)) {
      jumped = true;
      if (moves == &seen_first) *learned = std::move(seen_first);
    } else if (units == 0 && unit_words(&seen_first.words)) {
      seen_first.head = now.head, seen_first.handler_path = now.handler_path, seen_first.unit = unit;
      for (int i = 0; i < 15; ++i) seen_first.stride[i] = core.r[i] - before.r[i];
    }
  }
  b.stores.clear();
  if (units == 0) return;

  // Where the single periods would have left everything.
  const uint64_t done = units * unit;
  systick.pass_wraps(done);
  clock.advance_cycles(done * period);
  self.instructions_ += units * (now.instructions - then.instructions);
  self.skipped_instructions_ += units * (now.skipped - then.skipped);
  self.interpreted_instructions_ += units * (now.interpreted - then.interpreted);
  self.replayed_instructions_ += units * (now.replayed - then.replayed);
  self.interpreted_exceptions_ += units * (now.exceptions - then.exceptions);
  self.batched_ticks_ += done;
  *hand_in.core() = core;
  loop.shift_pass(done * period);
  update_budget();
  // The returns seen, moved on by the units: the next tick finds the unit behind it.
  for (size_t i = 0; i < unit; ++i) {
    TickPoint& p = b.last[i];
    p.core_cycle += done * period;
    p.wrap_cycle += done * period;
    p.wraps += done;
    p.instructions += units * (now.instructions - then.instructions);
    p.skipped += units * (now.skipped - then.skipped);
    p.interpreted += units * (now.interpreted - then.interpreted);
    p.replayed += units * (now.replayed - then.replayed);
    p.exceptions += units * (now.exceptions - then.exceptions);
  }
  for (size_t i = unit; i < b.last.size(); ++i) b.last[i] = TickPoint{};
  b.last[0].now = clock.now();
}

}  // namespace sim
