/*
 * Runs a call's instructions while a CallRecorder watches them, then files the result as a new
 * recording or as a fork of an existing one. start() notes the entry state, record_block() feeds
 * each instruction to the recorder, and recorded_block_ran() decides after each block whether the
 * call has returned. Register accesses come in through recorded_access(), which can end the
 * recording in the middle of a block.
 */
#include "live_memory.h"

namespace sim::cpu {

// ---- recorded calls ------------------------------------------------------------------------

size_t CallRecording::record_block(thumb::Core& core, LiveMemory& memory, const CachedBlock& block, size_t first,
                                   thumb::Step* stopped) {
  for (size_t i = first; i < block.decoded.size(); ++i) {
    record_index_ = i;
    if (recorder_) recorder_->before_instruction(core, block.decoded[i]);
    const thumb::Step step = thumb::execute(core, memory, block.decoded[i]);
    if (step != thumb::Step::kDone) {
      *stopped = step;
      // The instruction that stopped is not counted: from first = 2, a stop at i = 5 returns 3.
      return i - first;
    }
    if (recorder_) recorder_->after_instruction(core);  // (gone if the instruction ended the recording)
  }
  *stopped = thumb::Step::kDone;
  return block.decoded.size() - first;
}

void CallRecording::start(const thumb::Core& core) {
  rec_ = {core.r[15], core.r[14] & ~1u, core.r[13], cpu_.core_cycle(), cpu_.counts.executed, cpu_.findings()};
  recorder_.emplace(core.r[15], core);
  // With no parent, finish() files the recording under its function rather than as a fork.
  fork_parent_ = nullptr;
  live_memory_->open_windows(false);  // every load seen
  loop_.forget();  // loops are not watched while recording
}

void CallRecording::finish(const thumb::Core& core) {
  // Where the call ends: its last block committed, as the next block's start does.
  const RunningBlock& b = cpu_.block;
  const uint64_t instructions = cpu_.counts.executed + b.block_instructions - rec_.entry_instructions;
  // Cycles of the last block that an access already put on the clock are in core_cycle(), so only
  // the rest is added: 10 with 4 charged adds 6.
  const uint64_t cycles = cpu_.core_cycle() + (b.block_cycles - b.block_charged_cycles) - rec_.entry_cycle;
  const uint32_t fallthrough = b.block_instructions != 0 ? b.block_fallthrough : b.pending_fallthrough;
  // A call whose accesses made a model report something is never replayed: a replay passes over
  // repeated reads together, and each would have reported again, at its own time.
  if (recorder_->failed() || cpu_.findings() != rec_.findings) {
    ++memo_.at(rec_.entry_pc).failures;
  } else {
    RecordedCall call = recorder_->finish(core, instructions, cycles, fallthrough);
    call.last_block_pc = b.running->pc;
    if (fork_parent_ != nullptr) {
      // A replay has matched the parent's keys before it reaches the fork, so only the additional
      // ones are left to check.
      call.own_key_registers = call.key_registers & ~fork_parent_->key_registers;
      call.own_key_flags = static_cast<uint8_t>(call.key_flags & ~fork_parent_->key_flags);
      for (uint32_t k = 0; k < fork_at_; ++k)
        if (call.accesses[k].consulted && !fork_parent_->accesses[k].consulted) call.own_consulted.push_back(k);
      fork_parent_->forks.push_back({fork_at_, fork_value_, std::make_unique<RecordedCall>(std::move(call))});
      ++memo_.at(rec_.entry_pc).recordings;
    } else {
      memo_.add(std::move(call));
    }
  }
  fork_parent_ = nullptr;
  recorder_.reset();
  live_memory_->open_windows(true);
}

void CallRecording::recorded_block_ran(const thumb::Core& core, uint32_t next) {
  // The stack pointer must match too: a recursive inner call can return to the same address with a
  // lower SP.
  if (next == rec_.return_pc && core.r[13] == rec_.sp) {
    finish(core);
  } else {
    recorder_->block_begins();
    if (cpu_.counts.executed + cpu_.block.block_instructions - rec_.entry_instructions > kMaxRecordedInstructions) {
      memo_.ran_too_long(rec_.entry_pc);
      // ran_too_long() has already set the failure count to its limit, so this abort adds none.
      abort(false);
    }
  }
}

void CallRecording::abort(bool counts) {
  if (!recorder_) return;
  if (counts) ++memo_.at(rec_.entry_pc).failures;
  recorder_.reset();
  fork_parent_ = nullptr;
  if (live_memory_ != nullptr) live_memory_->open_windows(true);
}

void CallRecording::recorded_access(uint32_t address, unsigned size, bool write, uint32_t value) {
  // The subtraction is unsigned, so an address below the base wraps to a large offset and fails
  // the same test.
  if (address - kGpioPorts.base >= kGpioPorts.size) return abort();
  const RunningBlock& b = cpu_.block;
  CallSnapshot where;
  where.block_pc = b.running->pc;
  where.block_size = b.running->size;
  where.index = static_cast<uint32_t>(record_index_);
  where.charged = b.block_charged;
  where.charged_cycles = b.block_charged_cycles;
  where.committed = cpu_.counts.executed - rec_.entry_instructions;
  // Cycles are kept relative to the entry, so that a replay can add its own entry cycle.
  RecordedAccess access{cpu_.cycles.clock.cycles() - rec_.entry_cycle, address, static_cast<uint8_t>(size), write, value,
                        static_cast<uint32_t>(recorder_->stores())};
  access.target = cpu_.bus.target(address);
  recorder_->accessed(access, where);
  if (recorder_->accesses() > kMaxRecordedAccesses) abort();
}

}  // namespace sim::cpu
