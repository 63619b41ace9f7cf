#include "live_memory.h"

namespace sim {

// ---- interpreted blocks ----------------------------------------------------------------------


// r0-r12, SP, LR and one register more: what passes between the engine and the interpreter, in
// one batch each way.
static constexpr std::array<int, 16> core_registers_and(int last) {
  return {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
          UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
          UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, last};
}

// The engine is about to run `running`, a block the interpreter knows: the interpreter runs it
// instead, and the blocks after it, each begun through on_block exactly as the engine begins
// one (time, events, exceptions, stops, loop watch), until a block it does not know, an
// exception entry or a stop; the engine then goes on from there. What the engine costs on
// every block (its dispatch, the register-access callbacks, the slow path of RAM stores in
// Unicorn 2.0.1) is what this saves.

void Emulator::Impl::run_interpreted() {
  static constexpr std::array<int, 16> kIds = core_registers_and(UC_ARM_REG_XPSR);
  std::array<uint32_t, 16> values{};
  std::array<void*, 16> ptrs{};
  for (size_t i = 0; i < values.size(); ++i) ptrs[i] = &values[i];
  uc_reg_read_batch(uc, const_cast<int*>(kIds.data()), ptrs.data(), static_cast<int>(kIds.size()));
  const uint32_t xpsr = values[15];
  if (xpsr & kItBits) return;  // the engine split an IT block: its second half stays there
  if ((xpsr & kThumbBit) == 0) return;  // a branch left Thumb state: the engine faults on the fetch
  cache_slot(running->pc).seen_outside_it = true;
  thumb::Core core;
  for (int i = 0; i < 15; ++i) core.r[i] = values[i];
  core.r[15] = running->pc;
  thumb::set_apsr_flags(core, xpsr);
  live_xpsr_rest = xpsr & 0x0FFFFFFFu;
  live_masks = {reg(UC_ARM_REG_PRIMASK), reg(UC_ARM_REG_BASEPRI), reg(UC_ARM_REG_FAULTMASK)};
  live = &core;
  LiveMemory memory(*this, core);
  live_memory = &memory;
  size_t first = 0;  // where the running block starts: part-way when a replayed call resumes there
  while (true) {
    const CachedBlock& block = *running;
    thumb::Step stopped;
    const size_t done =
        first + (recorder ? record_block(core, memory, block, first, &stopped)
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
        const uint32_t rest_cycles = code_at(at, rest) ? thumb::block_cost(code_at(at, rest), rest).cycles : 0;
        block_instructions = static_cast<uint32_t>(done);
        block_cycles = std::max(block_charged_cycles, block.cost.cycles - std::min(rest_cycles, block.cost.cycles));
        block_fallthrough = at;
        leave_to_engine = at;
      }
      hand_back(core);
      return;
    }
    self.skipped_instructions_ += block.instructions;
    self.interpreted_instructions_ += block.instructions;
    uint32_t next = core.r[15];
    const thumb::Decoded& last = block.decoded.back();
    bool call = (last.op == thumb::Op::kBranch || last.op == thumb::Op::kBx) && last.flag;
    if (next >= kExcReturnMagic && !active.empty()) {  // a return from handler mode
      abort_recording();
      exit_exception();
      if (stopping) {
        hand_back(core);
        return;
      }
      next = core.r[15];
    }
    if (recorder) {
      if (next == rec.return_pc && core.r[13] == rec.sp) {
        finish_recording(core);
      } else {
        recorder->block_begins();
        if (self.instructions_ + block_instructions - rec.entry_instructions > kMaxRecordedInstructions) abort_recording();
      }
    }
    while (true) {
      if (!enter_block(core, next)) return;
      if (!call || recorder) break;
      const Replay replay = try_replay(core, &first);
      if (replay == Replay::kNone) {
        if (memo.may_record(next)) start_recording(core);
        break;
      }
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

bool Emulator::Impl::enter_block(thumb::Core& core, uint32_t next) {
  const CachedBlock* known = in_flash(next) ? &cache_slot(next) : nullptr;
  if (known == nullptr || known->pc != next || !known->interpretable || !known->seen_outside_it ||
      next == break_pc || next == default_handler) {
    hand_back(core);
    return false;
  }
  on_block(next, known->size);
  if (stopping || self.fault_ || core.r[15] != next) {
    abort_recording(false);  // an exception, a stop: nothing against recording this call again
    hand_back(core);
    return false;
  }
  return true;
}

// Back to the engine: the registers, then PC, where it goes on.
void Emulator::Impl::hand_back(thumb::Core& core) {
  abort_recording();  // the call goes on where it cannot be followed
  live = nullptr;
  live_memory = nullptr;
  static constexpr std::array<int, 16> kIds = core_registers_and(UC_ARM_REG_APSR_NZCV);
  std::array<uint32_t, 16> values{};
  std::array<void*, 16> ptrs{};
  for (int i = 0; i < 15; ++i) values[i] = core.r[i];
  values[15] = thumb::apsr_flags(core);
  for (size_t i = 0; i < values.size(); ++i) ptrs[i] = &values[i];
  uc_reg_write_batch(uc, const_cast<int*>(kIds.data()), ptrs.data(), static_cast<int>(kIds.size()));
  set_reg(UC_ARM_REG_PC, core.r[15] | 1u);
}

}  // namespace sim
