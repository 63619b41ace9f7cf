#include "live_memory.h"

namespace sim {

// ---- recorded calls ------------------------------------------------------------------------

size_t Emulator::Impl::record_block(thumb::Core& core, LiveMemory& memory, const CachedBlock& block, size_t first,
                                    thumb::Step* stopped) {
  for (size_t i = first; i < block.decoded.size(); ++i) {
    record_index = i;
    if (recorder) recorder->before_instruction(core, block.decoded[i]);
    const thumb::Step step = thumb::execute(core, memory, block.decoded[i]);
    if (step != thumb::Step::kDone) {
      *stopped = step;
      return i - first;
    }
    if (recorder) recorder->after_instruction(core);  // (gone if the instruction ended the recording)
  }
  *stopped = thumb::Step::kDone;
  return block.decoded.size() - first;
}

void Emulator::Impl::start_recording(const thumb::Core& core) {
  rec = {core.r[15], core.r[14] & ~1u, core.r[13], clock.cycles() + owed, self.instructions_};
  recorder.emplace(core.r[15], core);
  fork_parent = nullptr;
  live_memory->open_windows(false);  // every load seen
  forget_loop();  // loops are not watched while recording
}

void Emulator::Impl::finish_recording(const thumb::Core& core) {
  // Where the call ends: its last block committed, as the next block's start does.
  const uint64_t instructions = self.instructions_ + block_instructions - rec.entry_instructions;
  const uint64_t cycles = clock.cycles() + owed + (block_cycles - block_charged_cycles) - rec.entry_cycle;
  const uint32_t fallthrough = block_instructions != 0 ? block_fallthrough : pending_fallthrough;
  if (recorder->failed()) {
    ++memo.at(rec.entry_pc).failures;
  } else {
    RecordedCall call = recorder->finish(core, instructions, cycles, fallthrough);
    call.last_block_pc = running->pc;
    if (fork_parent != nullptr) {
      call.own_key_registers = call.key_registers & ~fork_parent->key_registers;
      call.own_key_flags = static_cast<uint8_t>(call.key_flags & ~fork_parent->key_flags);
      for (uint32_t k = 0; k < fork_at; ++k)
        if (call.accesses[k].consulted && !fork_parent->accesses[k].consulted) call.own_consulted.push_back(k);
      fork_parent->forks.push_back({fork_at, fork_value, std::make_unique<RecordedCall>(std::move(call))});
      ++memo.at(rec.entry_pc).recordings;
    } else {
      memo.add(std::move(call));
    }
  }
  fork_parent = nullptr;
  recorder.reset();
  live_memory->open_windows(true);
}

void Emulator::Impl::abort_recording(bool counts) {
  if (!recorder) return;
  if (counts) ++memo.at(rec.entry_pc).failures;
  recorder.reset();
  fork_parent = nullptr;
  if (live_memory != nullptr) live_memory->open_windows(true);
}

void Emulator::Impl::recorded_access(uint32_t address, unsigned size, bool write, uint32_t value) {
  if (address - kGpioPorts.base >= kGpioPorts.size) return abort_recording();
  CallSnapshot where;
  where.block_pc = running->pc;
  where.block_size = running->size;
  where.index = static_cast<uint32_t>(record_index);
  where.charged = block_charged;
  where.charged_cycles = block_charged_cycles;
  where.committed = self.instructions_ - rec.entry_instructions;
  recorder->accessed({clock.cycles() - rec.entry_cycle, address, static_cast<uint8_t>(size), write, value,
                      static_cast<uint32_t>(recorder->stores())},
                     where);
  if (recorder->accesses() > kMaxRecordedAccesses) abort_recording();
}

}  // namespace sim
