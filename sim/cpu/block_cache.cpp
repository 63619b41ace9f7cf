#include "emulator_impl.h"

namespace sim {

// ---- blocks --------------------------------------------------------------------------------

void Emulator::Impl::decode_for_interpreter(CachedBlock& entry, const uint8_t* code) {
  entry.decoded.clear();
  entry.interpretable = !entry.has_fp && (entry.pc < kStubBase || entry.pc >= kStubEnd);
  unsigned it_left = 0;  // instructions of an IT block still to come
  for (uint32_t offset = 0; offset + 1 < entry.size && entry.interpretable;) {
    const uint16_t hw1 = static_cast<uint16_t>(code[offset] | (code[offset + 1] << 8));
    const unsigned len = thumb::length(hw1);
    if (offset + len > entry.size) {
      entry.interpretable = false;
      break;
    }
    const uint16_t hw2 = len == 4 ? static_cast<uint16_t>(code[offset + 2] | (code[offset + 3] << 8)) : 0;
    const thumb::Decoded d = thumb::decode(hw1, hw2);
    offset += len;
    const bool last = offset + 1 >= entry.size;
    if (it_left > 0) --it_left;
    if (d.op == thumb::Op::kIt) it_left = 4u - static_cast<unsigned>(__builtin_ctz(d.imm & 0xFu));
    if (d.op == thumb::Op::kUnsupported || (thumb::may_branch(d) && !last)) entry.interpretable = false;
    entry.decoded.push_back(d);
  }
  if (it_left != 0) entry.interpretable = false;
  if (!entry.interpretable) entry.decoded.clear();
}

const Emulator::Impl::CachedBlock& Emulator::Impl::block_info(uint32_t pc, uint32_t size) {
  // Flash does not change under the core, so what a block holds is worked out once.
  const bool flash_code = in_flash(pc);
  CachedBlock& entry = flash_code ? cache_slot(pc) : uncached;
  if (entry.pc == pc && entry.size == size && flash_code) return entry;
  entry = CachedBlock{};
  entry.pc = pc;
  entry.size = size;
  if (const uint8_t* code = code_at(pc, size)) {
    const auto scan = thumb::scan(code, size, pc);
    entry.instructions = scan.instructions;
    entry.cost = thumb::block_cost(code, size);
    entry.has_fp = scan.has_fp;
    entry.fp_address = scan.fp_address;
    entry.quiet = !scan.writes_memory && !scan.has_fp;
    if (flash_code) decode_for_interpreter(entry, code);
    uint32_t offset = 0;
    thumb::CostWalker walker;
    uint32_t cycles = 0;
    for (uint32_t index = 0; offset + 1 < size; ++index) {
      const uint16_t hw1 = static_cast<uint16_t>(code[offset] | (code[offset + 1] << 8));
      const unsigned len = thumb::length(hw1);
      const uint16_t hw2 = len == 4 && offset + 3 < size ? static_cast<uint16_t>(code[offset + 2] | (code[offset + 3] << 8)) : 0;
      const thumb::MemOperand m = thumb::mem_operand(hw1, hw2, len);
      cycles += walker.next(hw1, hw2, len);
      if (m.valid) {
        // Past the last slot an access is charged one instruction on (see charge_access).
        if (entry.operands < CachedBlock::kMaxOperands && index < 256) {
          entry.operand_cycles[entry.operands] = static_cast<uint16_t>(std::min<uint32_t>(cycles, 0xFFFFu));
          entry.operand[entry.operands++] = {static_cast<uint8_t>(index), m};
        }
      }
      offset += len;
    }
  } else {
    entry.instructions = size / 2;
    entry.cost.cycles = size / 2;
  }
  return entry;
}

}  // namespace sim
