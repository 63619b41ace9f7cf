#include "interpreted_blocks.h"

#include <algorithm>

#include "live_memory.h"

namespace sim::cpu {

// ---- interpreted blocks ----------------------------------------------------------------------

// The engine is about to run `running`, a block the interpreter knows: the interpreter runs it
// instead, and the blocks after it, each begun through on_block exactly as the engine begins
// one (time, events, exceptions, stops, loop watch), until a block it does not know, an
// exception entry or a stop; the engine then goes on from there. What the engine costs on
// every block (its dispatch, the register-access callbacks, the slow path of RAM stores in
// Unicorn 2.0.1) is what this saves.

void InterpretedBlocks::run() {
  CoreRegisters& regs = cpu_.registers;
  RunningBlock& b = cpu_.block;
  const std::array<uint32_t, 16> values = regs.engine_core_and_xpsr();
  const uint32_t xpsr = values[15];
  if (xpsr & kItBits) return;  // the engine split an IT block: its second half stays there
  if ((xpsr & kThumbBit) == 0) return;  // a branch left Thumb state: the engine faults on the fetch
  cpu_.blocks.cache_slot(b.running->pc).seen_outside_it = true;
  thumb::Core core;
  for (int i = 0; i < 15; ++i) core.r[i] = values[i];
  core.r[15] = b.running->pc;
  thumb::set_apsr_flags(core, xpsr);
  regs.hand_in.begin(core, xpsr, {regs.reg(UC_ARM_REG_PRIMASK), regs.reg(UC_ARM_REG_BASEPRI), regs.reg(UC_ARM_REG_FAULTMASK)});
  LiveMemory memory(cpu_, calls_, core);
  calls_.attach(&memory);
  size_t first = 0;  // where the running block starts: part-way when a replayed call resumes there
  while (true) {
    const CachedBlock& block = *b.running;
    thumb::Step stopped;
    const size_t done =
        first + (calls_.active() ? calls_.record_block(core, memory, block, first, &stopped)
                          : thumb::execute_block(core, memory, block.decoded.data() + first, block.decoded.size() - first,
                                                 &stopped));
    first = 0;
    if (done != block.decoded.size()) {
      // A memory fault (reported already), or what only the engine does (an unaligned
      // multiple transfer or register access, a branch out of Thumb state): it takes over at this instruction
      // and runs the block from there itself. This block keeps what that one does not take of
      // its instructions and cycles, and no refill lies between them.
      if (stopped == thumb::Step::kUnsupported || memory.left_to_engine()) {
        const uint32_t at = core.r[15];
        const uint32_t rest = block.pc + block.size - at;
        const uint8_t* rest_code = cpu_.memory.code_at(at, rest);
        const uint32_t rest_cycles = rest_code ? thumb::block_cost(rest_code, rest).cycles : 0;
        b.block_instructions = static_cast<uint32_t>(done);
        b.block_cycles = std::max(b.block_charged_cycles, block.cost.cycles - std::min(rest_cycles, block.cost.cycles));
        b.block_fallthrough = at;
        regs.hand_in.leave_to_engine = at;
        cpu_.cycles.inputs_changed();
      }
      hand_back(core);
      return;
    }
    cpu_.counts.skipped += block.instructions;
    cpu_.counts.interpreted += block.instructions;
    uint32_t next = core.r[15];
    const thumb::Decoded& last = block.decoded.back();
    bool call = last.flag && (last.op == thumb::Op::kBranch || last.op == thumb::Op::kBx);  // BL, BLX
    if (next >= kExcReturnMagic && cpu_.core.in_handler()) {  // a return from handler mode
      calls_.abort();
      cpu_.core.return_from_exception();
      if (cpu_.core.is_stopping()) {
        hand_back(core);
        return;
      }
      next = core.r[15];
    }
    calls_.block_ran(core, next);
    while (true) {
      if (!enter_block(core, next)) return;
      if (!call || calls_.active()) break;
      using Replay = CallRecording::Replay;
      const Replay replay = calls_.try_replay(core, &first);
      if (replay == Replay::kNone) {
        if (calls_.may_record(next)) calls_.start(core);
        break;
      }
      // Its accesses went to the bus and its events ran, past the block starts' checks; it may
      // have left the clock ahead of the core. Replayed to its return it left nothing ahead and
      // nothing takeable or a stop (it resumes at the access that brought one), and events it
      // ran marked themselves (flush): the next start looks at the NVIC's bits only, as after a
      // register access.
      if (replay == Replay::kReplayed) cpu_.cycles.register_accessed();
      else cpu_.cycles.inputs_changed();
      if (replay == Replay::kFault) {
        hand_back(core);
        return;
      }
      if (replay == Replay::kResumed || replay == Replay::kNotNow) break;
      next = core.r[15];  // replayed to its return: the block there begins now
      call = false;
    }
  }
}

// (Inlined: run() takes it at every block.)
[[gnu::always_inline]] inline bool InterpretedBlocks::enter_block(thumb::Core& core, uint32_t next) {
  const CachedBlock* known = MemoryWindows::in_flash(next) ? &cpu_.blocks.cache_slot(next) : nullptr;
  if (known == nullptr || known->pc != next || !known->interpretable || !known->seen_outside_it ||
      next == cpu_.core.break_address() || next == cpu_.blocks.default_handler) {
    hand_back(core);
    return false;
  }
  cpu_.block.found_next = known;  // the cache entry block_info would find for `next`
  cpu_.core.start_block(next, known->size);
  if (cpu_.core.is_stopping() || cpu_.core.faulted() || core.r[15] != next) {
    calls_.abort(false);  // an exception, a stop: nothing against recording this call again
    hand_back(core);
    return false;
  }
  return true;
}

void InterpretedBlocks::hand_back(thumb::Core& core) {
  calls_.abort();  // the call goes on where it cannot be followed
  cpu_.registers.hand_in.end();
  calls_.attach(nullptr);
  std::array<uint32_t, 16> values{};
  for (int i = 0; i < 15; ++i) values[i] = core.r[i];
  values[15] = thumb::apsr_flags(core);
  cpu_.registers.set_engine_core_and_flags(values);
  cpu_.registers.set_reg(UC_ARM_REG_PC, core.r[15] | 1u);
}

}  // namespace sim::cpu
