// What a translated block holds, worked out once per flash block in one walk over its bytes
// (block_cache.cpp), and the block now running with its account so far.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "cpu_facts.h"
#include "memory_windows.h"
#include "thumb/cycle_cost.h"
#include "thumb/decode.h"

namespace sim::cpu {

struct CachedBlock {
  uint32_t pc = kNoAddress;
  uint32_t size = 0;
  uint32_t instructions = 0;
  thumb::BlockCost cost;
  // Where the flow goes on if the closing branch is not taken; a start anywhere else pays
  // the refill. None for a block that ends in no branch.
  uint32_t fallthrough() const { return cost.ends_in_branch ? pc + size : kNoAddress; }
  bool quiet = false;  // writes no memory, no floating point
  bool has_fp = false;
  // Blocks in flash the interpreter can run in the engine's stead: every instruction known,
  // no floating point, a branch only as the last, no IT block left open at the end. (Kept
  // with the fields above, in the entry's first cache line: every block looks at them.)
  bool interpretable = false;
  bool seen_outside_it = false;  // the engine has started it with no IT block in progress
  bool special = false;          // Default_Handler: a fault whenever it starts
  std::vector<thumb::Decoded> decoded;
  uint32_t fp_address = 0;
  // The loads and stores that may reach a peripheral: instruction index and operand.
  static constexpr size_t kMaxOperands = 8;
  uint8_t operands = 0;
  std::array<std::pair<uint8_t, thumb::MemOperand>, kMaxOperands> operand{};
  std::array<uint16_t, kMaxOperands> operand_cycles{};  // the block's cycles through each
};

// What the block sequencer's quick path needs of a block, by the block cache's index: only
// flash blocks without floating point that are not Default_Handler (whose start is a fault). A
// compact copy of the cache entry's fields on purpose: read from the entry itself, the quick
// path ran measurably slower.
struct QuickBlock {
  uint32_t pc = kNoAddress;
  uint32_t size = 0;
  uint32_t instructions = 0;
  uint32_t cycles = 0;
  uint32_t fallthrough = kNoAddress;
  const CachedBlock* info = nullptr;
};

class BlockCache {
 public:
  explicit BlockCache(const MemoryWindows& memory) : memory_(memory) {}

  // The block at `pc` of `size` bytes: from the cache for a flash block seen before, else
  // worked out now (and kept, for a flash block).
  const CachedBlock& block_info(uint32_t pc, uint32_t size);
  // Patched flash: what was worked out about the blocks over those bytes no longer holds.
  void forget_code(uint32_t flash_offset, uint32_t n) {
    for (CachedBlock& entry : block_cache) {
      if (entry.pc == kNoAddress) continue;
      const uint32_t at = entry.pc >= kFlashBase ? entry.pc - kFlashBase : entry.pc;
      if (at < flash_offset + n && at + entry.size > flash_offset) entry = CachedBlock{};
    }
    quick_blocks.assign(kBlockCacheSize, QuickBlock{});
  }
  // A flash block's index in the block cache, and in the quick path's compact copy of it.
  static size_t block_slot(uint32_t pc) { return (pc >> 1) & (kBlockCacheSize - 1); }
  CachedBlock& cache_slot(uint32_t pc) { return block_cache[block_slot(pc)]; }

  // Direct-mapped by halfword: 32 KB of code without two blocks on one entry.
  static constexpr size_t kBlockCacheSize = 16384;
  static_assert((kBlockCacheSize & (kBlockCacheSize - 1)) == 0, "the index is a mask");
  std::vector<CachedBlock> block_cache = std::vector<CachedBlock>(kBlockCacheSize);
  std::vector<QuickBlock> quick_blocks = std::vector<QuickBlock>(kBlockCacheSize);
  CachedBlock uncached;
  uint32_t default_handler = kNoAddress;  // Default_Handler's address, from the image's symbols

 private:
  const MemoryWindows& memory_;
};

// The block now running: its instructions and cycles, and how many of each register accesses
// part-way through it already put on the clock.
struct RunningBlock {
  const CachedBlock* running = nullptr;
  uint32_t block_instructions = 0;
  uint32_t block_cycles = 0;
  uint32_t block_charged = 0;
  uint32_t block_charged_cycles = 0;
  // Where the flow continues if the block's last instruction, a branch, is not taken; and that
  // of the block that ran last, until the next block shows whether the branch was taken.
  uint32_t block_fallthrough = kNoAddress;
  uint32_t pending_fallthrough = kNoAddress;
  uint32_t last_pc = kNoAddress;
  // The block the engine resumed part-way (at `resumed_at`, after the interpreter), and where
  // that block began.
  uint32_t resumed_at = kNoAddress, resumed_from = kNoAddress;

  // The block did not run (or ran as part of something counted whole).
  void cancel_block() {
    block_instructions = block_cycles = block_charged = block_charged_cycles = 0;
    block_fallthrough = kNoAddress;
  }
  // The block `b` runs from its start, none of it charged yet.
  void begin(const CachedBlock& b) {
    running = &b;
    block_instructions = b.instructions;
    block_cycles = b.cost.cycles;
    block_fallthrough = b.fallthrough();
  }
};

}  // namespace sim::cpu
