// The loop watch: the loop the core is in (the target of a backward branch, kept while it
// recurs) and the pass now running through it, from one visit of its head to the next. An idle
// loop is jumped to just before the next event; a counting loop is handed to the pass runner.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "../thumb/counted_pass.h"
#include "../store_log.h"
#include "cpu_port.h"
#include "pass_runner.h"

namespace sim::cpu {

class LoopWatch {
 public:
  explicit LoopWatch(const CpuPort& cpu) : cpu_(cpu) {}

  static constexpr uint32_t kMaxPassBlocks = 256;
  struct Pass {
    bool quiet = true;   // no stores, no floating point
    bool has_fp = false;
    uint64_t instructions = 0;
    uint64_t cycles = 0;
    uint64_t path = 0;
    uint32_t blocks = 0;
    uint64_t start_cycle = 0;  // the core cycle its head block starts at
    size_t findings = 0;       // the models' findings when it started
  };
  // A peripheral read of a pass: `cycle` is how far into the pass it was made.
  using PassRead = Bus::Repeated;
  static constexpr size_t kMaxPassReads = 64;

  // The watch's state is changed in these three ways only. forget: what it has seen of the loop
  // proves nothing any more (the caller wrote memory between runs, a call is recorded, passes
  // were run outside the engine). begin_pass: a pass starts from nothing. spoil_pass: the pass
  // now running proves nothing (a replayed call in it wrote, its reads are not all known).
  void forget() { probe_.have = probe_.repeated = false; }
  void begin_pass() {
    pass_ = Pass{};
    pass_.start_cycle = cpu_.core_cycle();
    pass_.findings = cpu_.findings();
    mmio_signature_ = 0;
    mmio_writes_ = 0;
    pass_reads_.clear();
    pass_reads_overflow_ = false;
  }
  void spoil_pass() {
    pass_.quiet = false;
    ++mmio_writes_;
    pass_reads_overflow_ = true;
  }
  // No loop watched (a reset of the core).
  void reset() {
    probe_ = LoopProbe{};
    other_loops_ = {kNoAddress, kNoAddress};
    begin_pass();
  }

  // What the running pass did: a peripheral register read (`clock_cycle`: the clock's cycle at
  // it), a register written, a refill before a block.
  void register_read(uint64_t clock_cycle, uint32_t address, uint32_t value, unsigned size) {
    if (pass_reads_.size() < kMaxPassReads) {
      pass_reads_.push_back({clock_cycle - pass_.start_cycle, address, value, static_cast<uint8_t>(size), false});
    } else {
      pass_reads_overflow_ = true;
    }
    mmio_signature_ = (mmio_signature_ ^ ((uint64_t{address} << 32) | value)) * 0x100000001B3ull + size;
  }
  void register_written() { ++mmio_writes_; }
  void refill() { pass_.cycles += thumb::kRefillCycles; }
  // A block begins at `pc` (`backward`: at or before the block before): at the loop's head a
  // pass ends and the next begins; the block then counts into the pass. Another loop becomes the
  // one watched when the pass grows long, or when the core branches back to a block it branched
  // back to once or twice before (a loop that calls a function branches back twice a pass, the
  // call or the return and the loop's own branch) without passing the head in between: it is
  // looping there, in a status poll entered after the loop watched was left, whose passes would
  // otherwise run in the engine until the pass grew long.
  void block_begins(uint32_t pc, const CachedBlock& info, bool backward) {
    if (pc == probe_.pc || backward) [[unlikely]]
      return turn_begins(pc, info);  // (its last step: the usual block saves no registers)
    count(info);
  }
  // block_begins for a block the interpreter runs: one without floating point.
  void interpreted_block_begins(uint32_t pc, const CachedBlock& info, bool backward) {
    if (pc == probe_.pc || backward) [[unlikely]]
      return turn_begins(pc, info);
    count_without_fp(info);
  }
  // A block that begins, in the pass now running (its refill, if any, counted already).
  void count(const CachedBlock& info) {
    pass_.has_fp = pass_.has_fp || info.has_fp;
    count_without_fp(info);
  }
  // The same for a block without floating point (every block the interpreter runs).
  void count_without_fp(const CachedBlock& info) {
    pass_.quiet &= info.quiet;
    pass_.instructions += info.instructions;
    pass_.cycles += info.cost.cycles;
    pass_.path = (pass_.path ^ info.pc) * 0x100000001B3ull;
    ++pass_.blocks;
  }
  // The loop's head (kNoAddress while none is watched), and how many blocks the running pass
  // has gone through.
  uint32_t head() const { return probe_.pc; }
  uint32_t pass_blocks() const { return pass_.blocks; }
  // What the watch keeps of its loop through a forget(): the head, and how soon and whether it
  // looks at it again. Alike at two ticks' returns, it treats the periods between alike.
  uint64_t standing() const {
    uint64_t h = probe_.pc;
    for (const uint64_t v : {uint64_t{probe_.not_interpretable}, uint64_t{probe_.fruitless}, uint64_t{probe_.wait},
                             uint64_t{probe_.backoff}, uint64_t{pass_.blocks}})
      h = (h ^ v) * 0x100000001B3ull;
    return h;
  }
  // The running pass moved on by `cycles` (ticks inside the wait done many at a time).
  void shift_pass(uint64_t cycles) { pass_.start_cycle += cycles; }
  // The path and instructions of the pass seen last at the head (kept through a forget()).
  uint64_t seen_path() const { return probe_.path; }
  uint64_t seen_instructions() const { return probe_.instructions; }
  // Flash was patched: the plans made from its old code go.
  void forget_plans() { pass_plans_.clear(); }

 private:
  struct LoopProbe {
    uint32_t pc = kNoAddress;
    bool have = false;
    bool not_interpretable = false;
    uint32_t fruitless = 0;
    bool repeated = false;  // the previous pass also left the state unchanged
    std::array<uint32_t, kLoopState.size()> state{};
    uint64_t signature = 0;
    uint64_t path = 0;
    uint64_t instructions = 0;
    Reach ran = 0;  // what the events run since the pass recorded here reached
    uint32_t wait = 0;
    uint32_t backoff = 0;
  };
  class PassMemory;

  void at_loop_head();
  // block_begins at the loop's head or after a backward branch; at the head, or where another
  // loop becomes the one watched.
  void turn_begins(uint32_t pc, const CachedBlock& info);
  void head_begins(uint32_t pc, const CachedBlock& info);
  // Whether a model reported something during the pass that just ended: its reads cannot be
  // skipped then, since each would report again.
  bool pass_reported() const { return cpu_.findings() != pass_.findings; }
  // Runs passes of the loop at the probe's head like the pass seen last (`seen`: its blocks,
  // instructions and cycles), up to the next event.
  // `state`: the registers at the head now, as kLoopState lists them.
  void run_passes(const std::vector<PassRead>& reads, const Pass& seen, const std::array<uint32_t, kLoopState.size()>& state);
  // The words of RAM the pass just run stored (from its undo record), each with what the pass
  // did to it; false if it stored anything but whole words, or more than a counting loop does.
  bool stored_words(thumb::MovingWords* words) const;
  // The blocks a pass's reads see (the bus's reach bits of the models read).
  Reach reach_of(const std::vector<PassRead>& reads) const {
    Reach mask = 0;
    for (const PassRead& r : reads) mask |= cpu_.bus.reach_of(r.address);
    return mask;
  }

  CpuPort cpu_;
  LoopProbe probe_;
  // The targets of the last two backward branches other than to the head, latest first.
  std::array<uint32_t, 2> other_loops_{kNoAddress, kNoAddress};
  Pass pass_;
  // Register accesses since the start of the running pass: a hash of (address, value) and the
  // writes.
  uint64_t mmio_signature_ = 0;
  uint32_t mmio_writes_ = 0;
  std::vector<PassRead> pass_reads_;  // the peripheral reads of the pass now running
  std::vector<PassRead> last_pass_reads_;
  bool pass_reads_overflow_ = false;
  // The passes of the loops run here, decoded once (pass_runner.h).
  PassPlans pass_plans_;
  StoreLog pass_undo_;  // the stores of the pass run here
};

}  // namespace sim::cpu
