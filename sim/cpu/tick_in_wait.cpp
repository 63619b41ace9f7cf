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
  // Back where the exception came in: the block there begins now, as it would after the
  // engine's return, the loop watch seeing the pass the handler ran in.
  trial.running = true;
  on_block(return_pc, size);
  trial.running = false;
  return true;
}

}  // namespace sim
