#include "block_cache.h"

namespace sim::cpu {

// ---- blocks --------------------------------------------------------------------------------

const CachedBlock& BlockCache::work_out_block(uint32_t pc, uint32_t size) {
  const bool flash_code = MemoryWindows::in_flash(pc);
  CachedBlock& entry = flash_code ? cache_slot(pc) : uncached;
  if (flash_code) quick_blocks[block_slot(pc)] = QuickBlock{};  // it describes the old entry
  entry = CachedBlock{};
  entry.pc = pc;
  entry.size = size;
  entry.special = pc == default_handler;
  if (const uint8_t* code = memory_.code_at(pc, size)) {
    // One walk over the bytes: counts, cycles, memory operands and, for a flash block, what
    // the interpreter needs to run it in the engine's stead (every instruction known, no
    // floating point, a branch only as the last, no IT block left open at the end).
    thumb::CostWalker walker;
    bool writes_memory = false;
    entry.interpretable = flash_code && (pc < kStubBase || pc >= kStubEnd);
    unsigned it_left = 0;  // instructions of an IT block still to come
    thumb::for_each_instruction(code, size, [&](uint32_t offset, const thumb::Instruction& in) {
      const uint32_t index = entry.instructions++;
      if (in.fp && !entry.has_fp) {
        entry.has_fp = true;
        entry.fp_address = pc + offset;
      }
      writes_memory = writes_memory || in.writes_memory;
      entry.cost.cycles += walker.next(in);
      // Past the last slot an access is charged one instruction on (see charge_access).
      if (in.memory.valid && entry.operands < CachedBlock::kMaxOperands && index < 256) {
        entry.operand_cycles[entry.operands] = static_cast<uint16_t>(std::min<uint32_t>(entry.cost.cycles, 0xFFFFu));
        entry.operand[entry.operands++] = {static_cast<uint8_t>(index), in.memory};
      }
      if (!entry.interpretable) return;
      if (offset + in.length > size) {
        entry.interpretable = false;
        return;
      }
      const bool last = offset + in.length + 1 >= size;
      if (it_left > 0) --it_left;
      if (in.op == thumb::Op::kIt) it_left = thumb::it_block_length(in.imm);
      if (in.op == thumb::Op::kUnsupported || (in.cost.may_branch && !last)) entry.interpretable = false;
      entry.decoded.push_back(in);
    });
    entry.cost.ends_in_branch = walker.last_may_branch();
    entry.quiet = !writes_memory && !entry.has_fp;
    // No floating point in an interpreted block: the loop watch counts those without the FP test.
    if (it_left != 0 || entry.has_fp) entry.interpretable = false;
    if (!entry.interpretable) entry.decoded.clear();
  } else {
    entry.instructions = size / 2;
    entry.cost.cycles = size / 2;
  }
  return entry;
}

}  // namespace sim::cpu
