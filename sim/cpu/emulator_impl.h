// The emulator's inside, shared by the files of sim/cpu that each do one of its jobs (engine,
// loader, time, blocks, exceptions, faults, calls into the image, fast-forward): the Unicorn
// engine, its hooks and the state of a run. Not for use outside sim/cpu.
#pragma once

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../core/hex.h"
#include "cpu_facts.h"
#include "debug_hooks.h"
#include "emulator.h"
#include "exception_frame.h"
#include "exception_names.h"
#include "fast_forward/call_memo.h"
#include "fast_forward/pass_runner.h"
#include "thumb/core.h"
#include "thumb/counted_pass.h"
#include "thumb/cycle_cost.h"
#include "thumb/decode.h"
#include "thumb/execute.h"

namespace sim {

using namespace cpu;

struct Emulator::Impl {
  Impl(Emulator& owner) : self(owner), chip(owner.chip_), clock(chip.clock()), bus(chip.bus()), nvic(chip.nvic()) {}
  ~Impl();

  void open();
  void load_memory();
  void reset_core();

  // Hooks.
  void on_block(uint32_t pc, uint32_t size);
  // The start of a block as it nearly always is without fast-forward: a flash block the
  // slow path has begun before, no event or end of run due, nothing that could be taken
  // pending, no stop asked for, no register access since the last block start. Then all there
  // is to do is what on_block does in that case: the block before committed (with the refill if
  // its branch was taken) and this one begun. False, with nothing changed, whenever on_block
  // has more to do.
  bool quick_block_start(uint32_t pc, uint32_t size) {
    if (quick == Quick::kOn) return begin_quickly<false>(pc, size);
    return quick == Quick::kAfterAccess && !nvic.any_takeable() && begin_quickly<true>(pc, size);
  }
  template <bool kAfterAccess>
  bool begin_quickly(uint32_t pc, uint32_t size) {
    const QuickBlock& q = quick_blocks[block_slot(pc)];
    if (q.pc != pc || q.size != size) return false;
    // Only an access charges part of a block.
    const uint64_t uncharged = kAfterAccess ? block_cycles - block_charged_cycles : block_cycles;
    const uint64_t now_owed =
        owed + uncharged + (block_fallthrough != kNoAddress && pc != block_fallthrough ? thumb::kRefillCycles : 0);
    if (now_owed >= owed_limit) return false;
    self.instructions_ += block_instructions;
    owed = now_owed;
    block_instructions = q.instructions;
    block_cycles = q.cycles;
    if constexpr (kAfterAccess) {
      block_charged = block_charged_cycles = 0;
      quick = Quick::kOn;
    }
    block_fallthrough = q.fallthrough;
    running = q.info;
    last_pc = pc;  // (resumed_from is read only where resumed_at is a block's start: never here)
    return true;
  }
  struct CachedBlock;
  // What quick_block_start needs of a block, by the block cache's index: only flash blocks
  // without floating point that are not Default_Handler (whose start is a fault). A compact
  // copy of the cache entry's fields on purpose: read from the entry itself, the quick path
  // ran measurably slower.
  struct QuickBlock {
    uint32_t pc = kNoAddress;
    uint32_t size = 0;
    uint32_t instructions = 0;
    uint32_t cycles = 0;
    uint32_t fallthrough = kNoAddress;
    const CachedBlock* info = nullptr;
  };
  // Whether the next block start may take the quick path. Only the end of on_block's own path
  // turns it on, where every check found nothing to do; whatever could give a block start more
  // to do turns it off: events run or the end of the run reached, an exception, a stop or
  // fault, the end of the engine's run, fast-forward switched. A register access that ran no
  // event leaves only what the access itself may have done to be looked at: an exception it
  // made pending (and the part of the block it charged already).
  enum class Quick : uint8_t { kOff, kOn, kAfterAccess };
  Quick quick = Quick::kOff;
  // Whether the quick path may be used at all during this run of the engine: fast-forward off,
  // no debugger, no stop address, nothing left over from the interpreter. Worked out before
  // each start of the engine.
  bool engine_fast = false;
  void decide_engine_path() {
    engine_fast = !self.fast_forward_ && debug == nullptr && break_pc == kNoAddress && ahead == 0 &&
                  leave_to_engine == kNoAddress && live == nullptr && !recorder;
    quick = Quick::kOff;
  }
  // At the end of on_block's own path, with the block begun: the next block may start quickly.
  void allow_quick_start(const CachedBlock& info) {
    if (!engine_fast || stop_due || stop_requested || self.fault_ || nvic.any_takeable() || ahead != 0 ||
        block_charged_cycles != 0 || pending_fallthrough != kNoAddress || resumed_at != kNoAddress)
      return;
    if (&info != &cache_slot(info.pc) || info.special || info.has_fp || info.instructions == 0) return;
    quick_blocks[block_slot(info.pc)] = {info.pc, info.size, info.instructions, info.cost.cycles, block_fallthrough, &info};
    quick = Quick::kOn;
  }
  void on_interrupt(uint32_t intno);
  bool on_invalid_memory(uc_mem_type type, uint32_t address, int size, int64_t value);
  uint32_t mmio_read(uint32_t address, unsigned size);
  void mmio_write(uint32_t address, unsigned size, uint32_t value);

  // Time.
  void commit_block() {
    self.instructions_ += block_instructions;
    owed += block_cycles - block_charged_cycles;
    if (block_instructions != 0) pending_fallthrough = block_fallthrough;
    cancel_block();
  }
  void cancel_block() {
    block_instructions = block_cycles = block_charged = block_charged_cycles = 0;
    block_fallthrough = kNoAddress;
  }
  void flush();
  uint64_t cycles_until(Picos t) const;
  void update_budget();
  void charge_access(uint32_t address);
  // The address of the running block's first load or store whose operand, with the registers as
  // they are now, covers `address` (the engine reports only the block's start).
  std::optional<uint32_t> access_instruction(uint32_t address) {
    if (running == nullptr || running->pc == kNoAddress) return std::nullopt;
    const uint8_t* code = code_at(running->pc, running->size);
    if (code == nullptr) return std::nullopt;
    for (uint32_t offset = 0; offset + 1 < running->size;) {
      const thumb::Instruction in = thumb::decode_at(code, running->size, offset);
      const thumb::MemOperand& m = in.memory;
      if (m.valid) {
        uint32_t at = core_reg(m.base) + static_cast<uint32_t>(m.offset);
        if (m.index >= 0) at += core_reg(m.index) << m.shift;
        if (address - at < m.span) return running->pc + offset;
      }
      offset += in.length;
    }
    return std::nullopt;
  }
  uint32_t core_reg(int n) {
    static constexpr int kIds[16] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                     UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                     UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                     UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};
    return reg(kIds[n & 15]);
  }

  // Exceptions.
  int execution_priority();
  int exception_to_take();  // the pending exception that preempts now, or 0
  bool take_pending(uint32_t return_pc);
  bool enter(int exception, uint32_t return_pc);
  void exit_exception();
  // Entry and return as every path makes them (exception_frame.h has the rules): the frame to
  // stack from the registers now; once it is stacked, the handler begun (active, NVIC, SP, LR,
  // IPSR, the entry's cycles); once it returns with `frame` at `sp`, the registers unstacked and
  // the handler ended (the return's cycles), giving the address to go on at.
  ExceptionFrame frame_to_stack(uint32_t return_pc);
  void begin_handler(int exception, const ExceptionFrame& frame);
  uint32_t end_handler(const std::array<uint32_t, 8>& frame, uint32_t sp);
  void jump_through_stub(uint32_t stub, uint32_t literal, uint32_t target) {
    std::memcpy(system_memory + (literal - kSystemMemoryBase), &target, 4);
    const uint32_t masked = reg(UC_ARM_REG_PRIMASK) & 1u;
    set_reg(UC_ARM_REG_PC, (stub + masked * 0x10u) | 1u);
  }
  FpState save_fp();
  void restore_fp(const FpState& fp);
  // The floating-point registers are stacked lazily, as the Cortex-M4 does with LSPEN set
  // (ARMv7-M ARM B1.5.7): only before the first floating-point instruction after an entry. A
  // handler that never reaches one leaves them as it found them, and nothing is restored.
  void stack_fp_lazily() {
    const FpState fp = save_fp();
    for (ActiveException& a : active)
      if (!a.fp_stacked) a.fp = fp, a.fp_stacked = true;
    fp_unstacked = 0;
  }
  uint32_t fp_unstacked = 0;  // active exceptions whose frame has no floating-point state yet
  // Every active exception dropped (a reset, or a call out of the image that ended inside one).
  void abandon_exceptions() {
    for (const ActiveException& a : active) nvic.deactivate(a.number);
    active.clear();
    fp_unstacked = 0;
  }

  // Loops.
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
  const CachedBlock& block_info(uint32_t pc, uint32_t size);
  // A block a debugger stopped part-way goes on from there as the whole block: `ran` of its
  // instructions counted already, its register accesses charged as they were at the stop.
  void continue_block(const CachedBlock& whole, uint32_t ran, uint32_t charged, uint32_t charged_cycles) {
    self.instructions_ -= ran;  // counted again with the whole block
    running = &whole;
    block_instructions = whole.instructions;
    block_cycles = whole.cost.cycles;
    block_charged = charged;
    block_charged_cycles = charged_cycles;
    block_fallthrough = whole.fallthrough();
  }
  // Patched flash: what was worked out about the blocks over those bytes no longer holds.
  void forget_blocks(uint32_t flash_offset, uint32_t n) {
    for (CachedBlock& entry : block_cache) {
      if (entry.pc == kNoAddress) continue;
      const uint32_t at = entry.pc >= kFlashBase ? entry.pc - kFlashBase : entry.pc;
      if (at < flash_offset + n && at + entry.size > flash_offset) entry = CachedBlock{};
    }
    quick_blocks.assign(kBlockCacheSize, QuickBlock{});
    memo.clear();  // recorded from the old code
    pass_plans.clear();
  }
  // A flash block's index in the block cache, and in the quick path's compact copy of it.
  static size_t block_slot(uint32_t pc) { return (pc >> 1) & (kBlockCacheSize - 1); }
  CachedBlock& cache_slot(uint32_t pc) { return block_cache[block_slot(pc)]; }
  const CachedBlock* running = nullptr;  // the block now running
  void at_loop_head();

  // Stops and faults.
  void stop(StopReason why) {
    reason = why;
    stopping = true;
    quick = Quick::kOff;
    uc_emu_stop(uc);
  }
  void raise_fault(std::string exception, std::string detail, uint32_t pc, std::optional<uint32_t> address);
  Picos core_time() const;
  RunResult run(Picos until);
  void sleep_until_woken();

  const uint8_t* code_at(uint32_t address, uint32_t size) const;
  uint32_t reg(int id) {
    if (live != nullptr) {
      if (const int n = live_index(id); n >= 0) return live->r[n];
      if (id == UC_ARM_REG_XPSR) return live_xpsr_rest | thumb::apsr_flags(*live);
      // Only the engine's own instructions (CPS, MSR) change the masks: fixed while interpreting.
      if (id == UC_ARM_REG_PRIMASK) return live_masks[0];
      if (id == UC_ARM_REG_BASEPRI) return live_masks[1];
      if (id == UC_ARM_REG_FAULTMASK) return live_masks[2];
    }
    uint32_t v = 0;
    uc_reg_read(uc, id, &v);
    return v;
  }
  void set_reg(int id, uint32_t v) {
    if (live != nullptr) {
      if (const int n = live_index(id); n >= 0) {
        live->r[n] = n == 15 ? v & ~1u : v;
        return;
      }
      if (id == UC_ARM_REG_APSR_NZCV || id == UC_ARM_REG_APSR_NZCVQG) {
        thumb::set_apsr_flags(*live, v);
        if (id == UC_ARM_REG_APSR_NZCV) return;  // Q and GE below go to the engine as well
      }
    }
    uc_reg_write(uc, id, &v);
  }
  // While the interpreter runs blocks, the core registers are its own.
  static int live_index(int id) {
    if (id >= UC_ARM_REG_R0 && id <= UC_ARM_REG_R12) return id - UC_ARM_REG_R0;
    if (id == UC_ARM_REG_SP) return 13;
    if (id == UC_ARM_REG_LR) return 14;
    if (id == UC_ARM_REG_PC) return 15;
    return -1;
  }
  // The registers kLoopState lists, wherever they are now: the interpreter's while it runs
  // (as reg() gives them, in one copy), else the engine's, in one batch.
  std::array<uint32_t, kLoopState.size()> loop_state() {
    std::array<uint32_t, kLoopState.size()> state{};
    if (live != nullptr) {
      static_assert(kLoopState[0] == UC_ARM_REG_R0 && kLoopState[12] == UC_ARM_REG_R12 && kLoopState[13] == UC_ARM_REG_SP &&
                    kLoopState[14] == UC_ARM_REG_LR && kLoopState[15] == UC_ARM_REG_XPSR &&
                    kLoopState[16] == UC_ARM_REG_PRIMASK && kLoopState[17] == UC_ARM_REG_BASEPRI);
      std::copy(live->r, live->r + 15, state.begin());
      state[15] = live_xpsr_rest | thumb::apsr_flags(*live);
      state[16] = live_masks[0];
      state[17] = live_masks[1];
      return state;
    }
    std::array<void*, kLoopState.size()> ptrs{};
    for (size_t i = 0; i < state.size(); ++i) ptrs[i] = &state[i];
    uc_reg_read_batch(uc, const_cast<int*>(kLoopState.data()), ptrs.data(), static_cast<int>(kLoopState.size()));
    return state;
  }
  thumb::Core* live = nullptr;
  uint32_t leave_to_engine = kNoAddress;  // where the interpreter met what only the engine does
  uint32_t live_xpsr_rest = 0;  // the xPSR bits other than the flags, as at hand-in
  std::array<uint32_t, 3> live_masks{};  // PRIMASK, BASEPRI, FAULTMASK, as at hand-in
  class LiveMemory;
  void run_interpreted();
  void hand_back(thumb::Core& core);
  // Enters the block at `next` from the interpreter as the engine would; false: handed back.
  bool enter_block(thumb::Core& core, uint32_t next);

  // Calls recorded and replayed (call_memo.h).
  CallMemo memo;
  std::optional<CallRecorder> recorder;  // while a call is being recorded
  struct Recording {
    uint32_t entry_pc, return_pc, sp;
    uint64_t entry_cycle, entry_instructions;
    size_t findings;  // the models' findings when it started
  } rec{};
  size_t record_index = 0;  // the instruction of the running block being recorded
  // A recording that goes on from a replay gone another way: whose fork it becomes, and where.
  RecordedCall* fork_parent = nullptr;
  uint32_t fork_at = 0, fork_value = 0;
  LiveMemory* live_memory = nullptr;
  std::vector<uint32_t> replay_reads;
  size_t record_block(thumb::Core& core, LiveMemory& memory, const CachedBlock& block, size_t first, thumb::Step* stopped);
  void start_recording(const thumb::Core& core);
  void finish_recording(const thumb::Core& core);
  // `counts`: the call itself cannot be recorded (rather than an exception coming in between).
  void abort_recording(bool counts = true);
  void recorded_access(uint32_t address, unsigned size, bool write, uint32_t value);
  enum class Replay { kNone, kNotNow, kReplayed, kResumed, kFault };
  // At the entry of a call: replays a recording of it, to its return or to the access that
  // answered otherwise (then `first` is the instruction of the running block to resume at).
  Replay try_replay(thumb::Core& core, size_t* first);
  // Fault status as the core would leave it in CFSR/HFSR (a handler of our own is never run).
  void record_fault(uint32_t cfsr, uint32_t hfsr, std::optional<uint32_t> bus_address = std::nullopt) {
    chip.scb().record_fault(cfsr, hfsr);
    if (bus_address) chip.scb().set_fault_address(0, *bus_address);
  }
  bool mem_read(uint32_t address, void* out, size_t n) { return uc_mem_read(uc, address, out, n) == UC_ERR_OK; }
  bool mem_write(uint32_t address, const void* in, size_t n) { return uc_mem_write(uc, address, in, n) == UC_ERR_OK; }
  bool in_ram(uint32_t address, uint32_t n) const {
    auto inside = [&](uint32_t base, uint32_t size) { return address >= base && address - base <= size - n; };
    return inside(kSramBase, kSramSize) || inside(kCcmBase, kCcmSize);
  }

  Emulator& self;
  Stm32f407& chip;
  Clock& clock;
  Bus& bus;
  Nvic& nvic;
  uc_engine* uc = nullptr;
  uc_context* saved = nullptr;
  uint8_t* flash = nullptr;
  uint8_t* sram = nullptr;
  uint8_t* ccm = nullptr;
  uint8_t* system_memory = nullptr;
  std::vector<uc_hook> hooks;
  struct MmioRegion {
    Impl* impl;
    uint32_t base;
  };
  std::array<MmioRegion, 3> regions{};

  // Run state.
  Picos stop_time = 0;
  bool stop_requested = false;
  bool stopping = false;
  bool stop_due = false;
  StopReason reason = StopReason::kTimeReached;
  uint32_t break_pc = kNoAddress;
  // The block the engine stopped before, at its start: the core's PC once Unicorn returns
  // (Unicorn 2.0.1 leaves PC where it last synced it when a code hook is attached).
  uint32_t stopped_before = kNoAddress;
  bool calling = false;
  bool returned = false;

  // Cycles executed but not yet on the clock, and the core cycle by which they must be on it
  // (the next event or the end of the run), worked out again only when that target moves.
  uint64_t owed = 0;
  uint64_t deadline = 0;
  uint64_t owed_limit = 0;  // deadline less the clock's cycles (0 if past): owed reaching it is due
  void set_owed_limit() { owed_limit = deadline > clock.cycles() ? deadline - clock.cycles() : 0; }
  Picos deadline_target = 0;
  uint32_t deadline_hz = 0;
  bool deadline_due() const { return clock.cycles() + owed >= deadline; }
  // Cycles the clock is ahead of the core: a replayed call ran an event that the core must now
  // answer, from the access before it, where it resumes. The core's cycles pay this off before
  // the clock moves again; until then it takes no exception and no stop, as it would not have.
  uint64_t ahead = 0;
  void pay_ahead() {
    const uint64_t paid = std::min(ahead, owed);
    ahead -= paid;
    owed -= paid;
  }
  uint64_t deadlines_reached = 0;  // flushes that ran events: a loop's evidence ends there
  // The block now running: its instructions and cycles, and how many of each register accesses
  // part-way through it already put on the clock.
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

  uint32_t default_handler = kNoAddress;
  bool fp_granted = false;
  std::vector<ActiveException> active;

  // Register accesses since the start of the running block: a hash of (address, value) and
  // the writes.
  uint64_t mmio_signature = 0;
  uint32_t mmio_writes = 0;

  // Direct-mapped by halfword: 32 KB of code without two blocks on one entry.
  static constexpr size_t kBlockCacheSize = 16384;
  static_assert((kBlockCacheSize & (kBlockCacheSize - 1)) == 0, "the index is a mask");
  std::vector<CachedBlock> block_cache = std::vector<CachedBlock>(kBlockCacheSize);
  std::vector<QuickBlock> quick_blocks = std::vector<QuickBlock>(kBlockCacheSize);
  CachedBlock uncached;
  // The loop being watched, and the pass now running through it.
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
  } pass;
  // A peripheral read of a pass: `cycle` is how far into the pass it was made.
  using PassRead = Bus::Repeated;
  std::vector<PassRead> pass_reads;  // the peripheral reads of the pass now running
  std::vector<PassRead> last_pass_reads;
  bool pass_reads_overflow = false;
  static constexpr size_t kMaxPassReads = 64;
  // The loop watch's state is changed in these three ways only. forget_loop: what it has seen of
  // the loop proves nothing any more (the caller wrote memory between runs, a call is recorded,
  // passes were run outside the engine). begin_pass: a pass starts from nothing. spoil_pass: the
  // pass now running proves nothing (a replayed call in it wrote, its reads are not all known).
  void forget_loop() { probe.have = probe.repeated = false; }
  // Whether a model reported something during the pass that just ended: its reads cannot be
  // skipped then, since each would report again.
  bool pass_reported() const { return chip.diagnostics().findings().size() != pass.findings; }
  void begin_pass() {
    pass = Pass{};
    pass.start_cycle = clock.cycles() + owed;
    pass.findings = chip.diagnostics().findings().size();
    mmio_signature = 0;
    mmio_writes = 0;
    pass_reads.clear();
    pass_reads_overflow = false;
  }
  // A block that begins, in the pass now running (its refill, if any, counted already).
  void count_in_pass(const CachedBlock& info) {
    pass.quiet = pass.quiet && info.quiet;
    pass.has_fp = pass.has_fp || info.has_fp;
    pass.instructions += info.instructions;
    pass.cycles += info.cost.cycles;
    pass.path = (pass.path ^ info.pc) * 0x100000001B3ull;
    ++pass.blocks;
  }
  void spoil_pass() {
    pass.quiet = false;
    ++mmio_writes;
    pass_reads_overflow = true;
  }
  class PassMemory;
  // The passes of the loops run here, decoded once (fast_forward/pass_runner.h).
  PassPlans pass_plans;
  struct StoreUndo {  // what a store of a pass run here overwrote
    uint8_t* where;
    uint32_t old;
    unsigned size;
  };
  std::vector<StoreUndo> pass_undo;
  // An exception met at a block start while the interpreter runs (a tick ending an idle wait),
  // taken, run and returned from there when its handler allows (fast_forward/tick_in_wait.cpp),
  // then the block at `return_pc` begun; false, with nothing changed, leaves it to the engine.
  bool take_in_interpreter(uint32_t return_pc, uint32_t size);
  class HandlerMemory;
  struct HandlerTrial {
    std::vector<StoreUndo> undo;                    // what the handler's stores overwrote
    std::vector<std::pair<const CachedBlock*, bool>> blocks;  // its blocks, each with its refill
    bool running = false;                           // the block start after a return, under way
    std::array<uint8_t, Nvic::kExceptions> wait{}, backoff{};  // after a handler the engine had to take
  } handler_trial;
  // Runs passes of the loop at the probe's head like the pass seen last (`pass`: its blocks,
  // instructions and cycles), up to the next event.
  // `state`: the registers at the head now, as kLoopState lists them.
  void run_passes(const std::vector<PassRead>& reads, const Pass& seen,
                  const std::array<uint32_t, kLoopState.size()>& state);
  // Core cycles from now until the next event or the end of the run (after a flush).
  uint64_t cycles_to_deadline() {
    update_budget();
    return deadline > clock.cycles() ? deadline - clock.cycles() : 0;
  }
  // The blocks a pass's reads see, and the core cycle by which passes making only those reads
  // must end: the end of the run, or the first time an event may change one of the blocks
  // (Clock::horizon; events before it still run as the clock passes them).
  Reach reach_of(const std::vector<PassRead>& reads) const {
    Reach mask = 0;
    for (const PassRead& r : reads) mask |= bus.reach_of(r.address);
    return mask;
  }
  uint64_t deadline_for(Reach mask) {
    Picos target = stop_time;
    if (auto h = clock.horizon(mask); h && *h < target) target = *h;
    return clock.cycles() + cycles_until(target);
  }
  // The words of RAM the pass just run stored (from its undo record), each with what the pass
  // did to it; false if it stored anything but whole words, or more than a counting loop does.
  bool stored_words(thumb::MovingWords* words) const {
    words->count = 0;
    for (const StoreUndo& u : pass_undo) {
      if (u.size != 4) return false;
      uint32_t address = 0;
      if (u.where >= sram && u.where < sram + kSramSize) address = kSramBase + static_cast<uint32_t>(u.where - sram);
      else if (u.where >= ccm && u.where < ccm + kCcmSize) address = kCcmBase + static_cast<uint32_t>(u.where - ccm);
      else return false;
      if (words->contains(address)) continue;  // its first record holds its value before the pass
      uint32_t now = 0;
      std::memcpy(&now, u.where, 4);
      if (!words->add({address, now - u.old})) return false;
    }
    return true;
  }
  // What the interpreter may read without asking: SRAM, CCM, flash and its alias at 0.
  std::array<thumb::Memory::Window, 4> ram_and_flash() const {
    return {{{kSramBase, kSramSize, sram}, {kCcmBase, kCcmSize, ccm}, {kFlashBase, kFlashSize, flash}, {0, kFlashSize, flash}}};
  }
  static bool in_flash(uint32_t pc) { return (pc >= kFlashBase && pc - kFlashBase < kFlashSize) || pc < kFlashSize; }
  uint8_t* data_at(uint32_t address, unsigned size, bool for_write) {
    auto in = [&](uint32_t base, uint32_t span) { return address >= base && address - base <= span - size; };
    if (in(kSramBase, kSramSize)) return sram + (address - kSramBase);
    if (in(kCcmBase, kCcmSize)) return ccm + (address - kCcmBase);
    if (for_write) return nullptr;
    if (in(kFlashBase, kFlashSize)) return flash + (address - kFlashBase);
    if (in(0, kFlashSize)) return flash + address;
    return nullptr;
  }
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
  } probe;

  uint32_t scratch_next = 0;
  uint32_t scratch_end = kCcmBase + kCcmSize;

  // A debugger's breakpoints, watchpoints and steps (debug_hooks.h); while any is set,
  // fast-forward is off.
  std::unique_ptr<DebugPort> debug;
  bool debugging = false;
};

}  // namespace sim
