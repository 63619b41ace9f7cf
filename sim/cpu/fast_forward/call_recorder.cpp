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
    memo.add(std::move(call));
  }
  recorder.reset();
  live_memory->open_windows(true);
}

void Emulator::Impl::abort_recording(bool counts) {
  if (!recorder) return;
  if (counts) ++memo.at(rec.entry_pc).failures;
  recorder.reset();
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
