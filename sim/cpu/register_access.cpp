#include "emulator_impl.h"

namespace sim {

// ---- register accesses ---------------------------------------------------------------------

// A register access happens part-way through its block: put the block's cycles up to and
// including the accessing instruction on the clock first. The engine does not say which
// instruction it is; the first load or store from there on whose operand, with the registers as
// they are now, covers the address (or the aligned words around an unaligned operand, which the
// engine reads one by one) is taken. Failing that, one instruction (and one cycle) per
// access. The charge only moves forward and never past the block's cost.
void Emulator::Impl::charge_access(uint32_t address) {
  settle_quick();  // the quick path's block, if it is the one running (emulator_impl.h)
  register_accessed();  // (flush marks events run)
  uint32_t through = block_charged + 1;
  uint32_t through_cycles = block_charged_cycles + 1;
  bool found = false, same = false;  // same: the instruction charged last (a multiple load or store)
  // The registers as they are now: the interpreter's own copy while it runs (what reg() would
  // give, without the look-up by engine id on every operand), else the engine's.
  const thumb::Core* const interpreted = hand_in.core();
  const auto value_of = [&](int n) { return interpreted != nullptr ? interpreted->r[n & 15] : core_reg(n); };
  if (running != nullptr) {
    for (uint8_t i = 0; i < running->operands && !found; ++i) {
      const uint32_t index = running->operand[i].first;
      const thumb::MemOperand& m = running->operand[i].second;
      if (index + 1 < block_charged) continue;
      uint32_t at = value_of(m.base) + static_cast<uint32_t>(m.offset);
      if (m.index >= 0) at += value_of(m.index) << m.shift;
      // The engine splits an unaligned access into the aligned words around it: those words
      // are the same instruction's.
      const uint32_t first_word = at & ~3u, words_span = (m.span + (at & 3u) + 3u) & ~3u;
      if (address - first_word >= words_span) continue;
      if (index + 1 == block_charged) {
        same = true;
      } else {
        through = index + 1;
        through_cycles = running->operand_cycles[i];
        found = true;
      }
    }
  }
  if (!found && same) through = block_charged;
  if (through > block_instructions) through = block_instructions;
  if (through > block_charged) {
    block_charged = through;
    through_cycles = std::min(std::max(through_cycles, block_charged_cycles), block_cycles);
    owed += through_cycles - block_charged_cycles;
    block_charged_cycles = through_cycles;
  }
  flush();  // (what the access does may make an exception pending: the next block start looks)
}

uint32_t Emulator::Impl::mmio_read(uint32_t address, unsigned size) {
  charge_access(address);
  const uint32_t value = bus.read(address, size);
  // The loop watch's evidence: without fast-forward nothing reads it (each run starts it afresh).
  if (self.fast_forward_) loop.register_read(clock.cycles(), address, value, size);
  update_budget();  // a read can schedule events (a status read that starts a transfer)
  resume_quick_after_access();
  return value;
}

void Emulator::Impl::mmio_write(uint32_t address, unsigned size, uint32_t value) {
  charge_access(address);
  bus.write(address, size, value);
  if (self.fast_forward_) loop.register_written();
  if (address >= kScbBase + kScbCpacr && address < kScbBase + kScbCpacr + 4) fp_granted = chip.scb().fpu_enabled();
  update_budget();
  resume_quick_after_access();
}

}  // namespace sim
