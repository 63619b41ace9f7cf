// What a translated block holds, worked out once per flash block in one walk over its bytes
// (block_cache.cpp), and the block now running with its account so far.
#pragma once

#include <algorithm>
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
// flash blocks without floating point that are not Default_Handler (whose start is a fault),
// each the cache entry at the same index. A compact copy of the cache entry's fields on purpose:
// read from the entry itself, the quick path ran measurably slower. The block's start and size
// tell a hit, compared as one word made as the engine gives them (`key_of`). Its account comes
// with and without the refill the next block pays when the block's branch was taken (the same
// for a block without a branch): its cycles and its instructions in one word (`QuickAccount`),
// so that one addition counts both; the entry that stands for no block (kNotQuick) makes any
// sum reach the limit.
struct QuickAccount {
  // Cycles above, instructions below. The quick path runs at most kSpan cycles at a time and
  // takes only blocks of at least as many cycles as instructions, so the instructions never
  // reach the cycles' bits; the owed count it starts from stays below kOwedBound, so the sum
  // and kNotQuick's account stay inside the word.
  static constexpr unsigned kShift = 20;
  static constexpr uint64_t kInstructions = (uint64_t{1} << kShift) - 1;
  static constexpr uint64_t kSpan = kInstructions;
  static constexpr uint64_t kOwedBound = uint64_t{1} << 40;
  static constexpr uint64_t kNever = uint64_t{1} << 62;
  static_assert((kOwedBound + kSpan) << kShift < kNever, "a limit stays below kNotQuick's account");
  static constexpr uint64_t of(uint64_t cycles, uint32_t instructions) { return cycles << kShift | instructions; }
  static constexpr uint64_t cycles(uint64_t account) { return account >> kShift; }
  static constexpr uint64_t instructions(uint64_t account) { return account & kInstructions; }
};

struct QuickBlock {
  static constexpr uint64_t key_of(uint64_t address, uint32_t size) { return address | uint64_t{size} << 32; }
  static const QuickBlock kNone;  // no block: what a block no block has followed yet points to
  uint64_t key = key_of(kNoAddress, 0);  // the engine reports no block of size 0
  uint64_t account = 0;                  // the next block starting at `fallthrough`
  uint64_t account_elsewhere = 0;        // anywhere else
  uint32_t fallthrough = kNoAddress;
  uint32_t instructions = 0;
  // The block that followed this one last time, and this block's account before it: the quick
  // path's first guess (a loop's blocks follow each other alike). Its key is compared, so an
  // entry written over since (another block, or none) is no longer taken for it; and this
  // entry written over forgets it.
  const QuickBlock* followed_by = &kNone;
  uint64_t account_before_it = 0;
  uint32_t pc() const { return static_cast<uint32_t>(key); }
  uint32_t cycles() const { return static_cast<uint32_t>(QuickAccount::cycles(account)); }
  uint64_t account_before(uint32_t next_pc) const { return next_pc == fallthrough ? account : account_elsewhere; }
};
inline const QuickBlock QuickBlock::kNone{};
static_assert(sizeof(QuickBlock) <= 64, "an entry in a cache line");
// The quick path's last block while it is not running: so many cycles that no start can take it.
inline constexpr QuickBlock kNotQuick{QuickBlock::key_of(kNoAddress, 0), QuickAccount::kNever, QuickAccount::kNever,
                                      kNoAddress, 0, &QuickBlock::kNone, QuickAccount::kNever};

class BlockCache {
 public:
  explicit BlockCache(const MemoryWindows& memory) : memory_(memory) {}

  // The block at `pc` of `size` bytes: from the cache for a flash block seen before (here,
  // inline: nearly every block start), else worked out now (and kept, for a flash block).
  const CachedBlock& block_info(uint32_t pc, uint32_t size) {
    // Flash does not change under the core, so what a block holds is worked out once.
    if (MemoryWindows::in_flash(pc)) {
      const CachedBlock& entry = cache_slot(pc);
      if (entry.pc == pc && entry.size == size) return entry;
    }
    return work_out_block(pc, size);
  }
  // Patched flash: what was worked out about the blocks over those bytes no longer holds.
  void forget_code(uint32_t flash_offset, uint32_t n) {
    for (CachedBlock& entry : block_cache) {
      if (entry.pc == kNoAddress) continue;
      const uint32_t at = entry.pc >= kFlashBase ? entry.pc - kFlashBase : entry.pc;
      if (at < flash_offset + n && at + entry.size > flash_offset) entry = CachedBlock{};
    }
    std::fill(quick_blocks.begin(), quick_blocks.end(), QuickBlock{});
  }
  // A flash block's index in the block cache, and in the quick path's compact copy of it.
  static size_t block_slot(uint32_t pc) { return (pc >> 1) & (kBlockCacheSize - 1); }
  CachedBlock& cache_slot(uint32_t pc) { return block_cache[block_slot(pc)]; }

  // Direct-mapped by halfword: 32 KB of code without two blocks on one entry.
  static constexpr size_t kBlockCacheSize = 16384;
  static_assert((kBlockCacheSize & (kBlockCacheSize - 1)) == 0, "the index is a mask");
  std::vector<CachedBlock> block_cache = std::vector<CachedBlock>(kBlockCacheSize);
  // Inside the emulator's own record (not behind a pointer): the quick path finds an entry from
  // the block's address alone.
  alignas(64) std::array<QuickBlock, kBlockCacheSize> quick_blocks{};
  CachedBlock uncached;
  uint32_t default_handler = kNoAddress;  // Default_Handler's address, from the image's symbols

 private:
  const CachedBlock& work_out_block(uint32_t pc, uint32_t size);
  const MemoryWindows& memory_;
};

// The block now running: its instructions and cycles, and how many of each register accesses
// part-way through it already put on the clock.
struct RunningBlock {
  // While the block sequencer's quick path runs (emulator_impl.h), the fields below it stand
  // still and these say it all: the block it began last, by its compact entry (kNotQuick when
  // the quick path is not running); the owed cycles with the instructions of the blocks it
  // finished since, as one QuickAccount (the cycle keeper's owed count stands still meanwhile);
  // and the account at which a start goes the full way (the owed limit, or kSpan cycles on).
  // The quick path's data in one line.
  const QuickBlock* quick_last = &kNotQuick;
  uint64_t quick_account = 0;
  uint64_t quick_limit = 0;
  // Where a register access resumed the quick path in its block (emulator_impl.h): the account
  // then, and the block's cycles charged already, counted in the account once more.
  uint64_t quick_resumed = QuickAccount::kNever;
  uint64_t quick_charged = 0;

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
  // The cache entry of the block about to begin, where the one beginning it found it already
  // (the interpreter, at the block's start and size): the block start takes it instead of
  // looking it up again, and clears it.
  const CachedBlock* found_next = nullptr;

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
