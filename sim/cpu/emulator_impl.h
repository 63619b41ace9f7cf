// The emulator's inside, shared by the files of sim/cpu that each do one of its jobs (engine,
// loader, time, blocks, exceptions, faults, calls into the image): the Unicorn engine, its hooks
// and the state of a run. Built from the rooms' own parts: the memory windows, the cycle keeper,
// the registers, the block cache and the running block's account, which the fast-forward parts
// reach through a narrow port (fast_forward/cpu_port.h), never through this. Not for use
// outside sim/cpu.
#pragma once

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../core/hex.h"
#include "block_cache.h"
#include "core_registers.h"
#include "cpu_facts.h"
#include "cycle_keeper.h"
#include "debug_hooks.h"
#include "emulator.h"
#include "exception_frame.h"
#include "exception_names.h"
#include "fast_forward/call_recording.h"
#include "fast_forward/cpu_port.h"
#include "fast_forward/interpreted_blocks.h"
#include "fast_forward/loop_watch.h"
#include "memory_windows.h"
#include "store_log.h"
#include "thumb/core.h"
#include "thumb/cycle_cost.h"
#include "thumb/decode.h"
#include "thumb/execute.h"
#include "tick_batch.h"

namespace sim {

using namespace cpu;

struct Emulator::Impl : CoreSteps, CycleKeeper, RunningBlock, MemoryWindows, CoreRegisters, BlockCache {
  Impl(Emulator& owner)
      : CycleKeeper(owner.chip_.clock()), BlockCache(static_cast<const MemoryWindows&>(*this)), self(owner),
        chip(owner.chip_), bus(chip.bus()), nvic(chip.nvic()) {}
  ~Impl();

  void open();
  void load_memory();
  void reset_core();

  // Hooks.
  void on_block(uint32_t pc, uint32_t size);
  void interpreted_start(uint32_t pc, uint32_t size);
  void interpreted_start_after_access(uint32_t pc, uint32_t size);
  void interpreted_start_due(uint32_t pc, uint32_t size, const CachedBlock& info, bool backward);
  void block_checks(uint32_t pc, uint32_t size, const CachedBlock& info, bool backward, bool behind);
  // The start of a block as it nearly always is without fast-forward: a flash block the
  // slow path has begun before, no event or end of run due, nothing that could be taken
  // pending, no stop asked for, no register access since the last block start. Then all there
  // is to do is what on_block does in that case: the block before committed (with the refill if
  // its branch was taken) and this one begun. False, with nothing changed, whenever on_block
  // has more to do.
  //
  // While it runs, the quick path keeps only its account (the owed cycles and its own
  // instruction count, in one word) and the block it began last (quick_last); the owed count
  // and the running block's account are written out only when something else is to look at
  // them (settle_quick). Not running, quick_last is kNotQuick, whose account reaches any
  // limit: the one test that sends every other start on.
  // (The engine's address as it gives it, a 32-bit address in 64 bits: compared whole with the
  // size above it, the whole indexing, and nothing to widen or narrow.)
  // The block that followed the last one before is tried first (here); then, out of the
  // hook's line, the entry at the block's index, which the last block then remembers as the
  // one that followed it (quick_block_looked_up).
  bool quick_block_start(uint64_t address, uint32_t size) {
    const QuickBlock& last = *quick_last;
    const QuickBlock& guess = *last.followed_by;
    if (guess.key == QuickBlock::key_of(address, size)) [[likely]] {
      const uint64_t now = quick_account + last.account_before_it;
      if (now >= quick_limit) [[unlikely]]
        return false;
      quick_account = now;
      quick_last = &guess;
      return true;
    }
    return false;
  }
  bool quick_block_looked_up(uint64_t address, uint32_t size) {
    const QuickBlock& last = *quick_last;
    QuickBlock& next = quick_blocks[(address >> 1) & (kBlockCacheSize - 1)];
    const uint64_t before = last.account_before(static_cast<uint32_t>(address));
    const uint64_t now = quick_account + before;
    if (next.key != QuickBlock::key_of(address, size) || now >= quick_limit) [[unlikely]]
      return false;
    QuickBlock& remembering = quick_blocks[static_cast<size_t>(quick_last - quick_blocks.data())];
    remembering.followed_by = &next;
    remembering.account_before_it = before;
    quick_account = now;
    quick_last = &next;
    return true;
  }
  // The quick path begun at `entry` (its block begun), from the owed count as it stands.
  void start_quick(const QuickBlock& entry) {
    quick_last = &entry;
    quick_account = QuickAccount::of(owed, 0);
    quick_limit = QuickAccount::of(std::min(owed_limit, owed + QuickAccount::kSpan), 0);
    quick_resumed = QuickAccount::kNever;
    quick_charged = 0;
    quick = Quick::kOn;
  }
  // The quick path's account written out as the owed count and the running block's
  // (block_cache.h), for whatever looks at them next: a register access, an exception, the
  // end of the engine's run, the full path. A register access that ran no event leaves the
  // next start to look at only what the access itself may have done: an exception it made
  // pending (and the part of the block it charged already).
  void settle_quick() {
    if (quick_last == &kNotQuick) return;
    if (quick_account == quick_resumed) {  // still in the block a register access resumed it in
      quick_last = &kNotQuick;
      quick_resumed = QuickAccount::kNever;
      quick_charged = 0;
      quick = Quick::kAfterAccess;
      return;
    }
    const QuickBlock& last = *quick_last;
    owed = QuickAccount::cycles(quick_account) - quick_charged;
    quick_charged = 0;
    quick_resumed = QuickAccount::kNever;
    self.instructions_ += QuickAccount::instructions(quick_account);
    running = &block_cache[static_cast<size_t>(&last - quick_blocks.data())];
    block_instructions = last.instructions;
    block_cycles = last.cycles();
    block_charged = block_charged_cycles = 0;
    block_fallthrough = last.fallthrough;
    last_pc = last.pc();  // (resumed_from is read only where resumed_at is a block's start: never here)
    quick_last = &kNotQuick;
    if (quick == Quick::kOn) quick = Quick::kAfterAccess;
  }
  // At the end of a register access that left the next block start nothing else to look at
  // (no event ran, nothing pending to take, the block one the quick path had begun): the quick
  // path goes on at once, from the running block with its part charged already, so that the
  // next start is as quick as any (else after_access_start does the same there). Its account
  // stands at `quick_resumed` until a block starts (every start adds a cycle at least); the
  // next start adds the block's whole cycles, the part charged already among them, which the
  // next settle takes off again (quick_charged), and the limit is raised by as much.
  void resume_quick_after_access() {
    if (quick != Quick::kAfterAccess || quick_last != &kNotQuick || running == nullptr ||
        owed >= QuickAccount::kOwedBound || nvic.any_takeable())
      return;
    const QuickBlock& entry = quick_blocks[block_slot(running->pc)];
    if (&cache_slot(running->pc) != running || entry.key != QuickBlock::key_of(running->pc, running->size)) return;
    quick_last = &entry;
    quick_charged = block_charged_cycles;
    quick_account = quick_resumed = QuickAccount::of(owed, 0);
    quick_limit = QuickAccount::of(std::min(owed_limit, owed + QuickAccount::kSpan) + quick_charged, 0);
    quick = Quick::kOn;
  }
  // Every other block start from the engine: the quick path once more after a register access
  // or another call from the engine, where nothing the engine's call did could give this start
  // more to do; else on_block's whole path (block_sequencer.cpp).
  void block_start(uint32_t pc, uint32_t size);
  bool after_access_start(uint32_t pc, uint32_t size);
  // Whether the quick path may be used at all during this run of the engine: fast-forward off,
  // no debugger, no stop address, nothing left over from the interpreter. Worked out before
  // each start of the engine.
  bool engine_fast = false;
  void decide_engine_path() {
    engine_fast = !self.fast_forward_ && debug == nullptr && break_pc == kNoAddress && ahead == 0 &&
                  hand_in.leave_to_engine == kNoAddress && !hand_in.active() && !calls.active();
    quick = Quick::kOff;
    inputs_changed();  // the caller may have changed anything between runs
  }
  // At the end of on_block's own path, with the block begun: the next block may start quickly.
  void allow_quick_start(const CachedBlock& info) {
    if (!engine_fast || stop_due || stop_requested || self.fault_ || nvic.any_takeable() || ahead != 0 ||
        block_charged_cycles != 0 || pending_fallthrough != kNoAddress || resumed_at != kNoAddress)
      return;
    // (At least a cycle an instruction, and an owed count far from the account's top: see
    // QuickAccount.)
    if (&info != &cache_slot(info.pc) || info.special || info.has_fp || info.instructions == 0 ||
        info.cost.cycles < info.instructions || owed >= QuickAccount::kOwedBound)
      return;
    QuickBlock& entry = quick_blocks[block_slot(info.pc)];
    const uint64_t refill = block_fallthrough != kNoAddress ? thumb::kRefillCycles : 0;
    entry = {QuickBlock::key_of(info.pc, info.size), QuickAccount::of(info.cost.cycles, info.instructions),
             QuickAccount::of(info.cost.cycles + refill, info.instructions), block_fallthrough, info.instructions,
             &QuickBlock::kNone, 0};
    start_quick(entry);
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
  // At a block start after commit_block: the previous block's branch was taken when the block
  // is not its fall-through, and the pipeline refills before this block starts.
  void pay_pending_refill(uint32_t pc) {
    if (pending_fallthrough == kNoAddress) return;
    if (pc != pending_fallthrough) {
      owed += thumb::kRefillCycles;
      loop.refill();
    }
    pending_fallthrough = kNoAddress;
  }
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
  // An exception met at a block start while the interpreter runs (a tick ending an idle wait),
  // taken, run and returned from there when its handler allows (tick_in_wait.cpp), then the
  // block at `return_pc` begun; false, with nothing changed, leaves it to the engine.
  bool take_in_interpreter(uint32_t return_pc, uint32_t size);
  class HandlerMemory;
  // After a tick taken there back at the wait's head: the periods after it done here, while
  // each goes as the one before (tick_in_wait.cpp).
  TickBatch tick_batch;
  void batch_ticks(uint32_t head, uint32_t exc_return, uint32_t vector);
  bool tick_period(thumb::Core& core, uint32_t entry_pc, uint32_t xpsr_rest, uint32_t exc_return, uint32_t vector,
                   thumb::PassFollower* follow);
  bool unit_words(std::vector<thumb::MovingWord>* words) const;
  bool jump_units(const thumb::PassFollower& follower, const thumb::Core& before, thumb::Core& core,
                  const std::array<uint32_t, 15>& stride, const std::vector<thumb::MovingWord>& words, uint64_t left,
                  uint64_t* units);
  class PeriodMemory;
  struct HandlerTrial {
    StoreLog stores;  // the handler's, and its frame's
    std::vector<std::pair<const CachedBlock*, bool>> blocks;  // its blocks, each with its refill
    bool running = false;                                      // the block start after a return, under way
    std::array<uint8_t, Nvic::kExceptions> wait{}, backoff{};  // after a handler the engine had to take
  } handler_trial;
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
    inputs_changed();
  }

  // Blocks.
  // A block a debugger stopped part-way goes on from there as the whole block: `ran` of its
  // instructions counted already, its register accesses charged as they were at the stop.
  void continue_block(const CachedBlock& whole, uint32_t ran, uint32_t charged, uint32_t charged_cycles) {
    self.instructions_ -= ran;  // counted again with the whole block
    begin(whole);
    block_charged = charged;
    block_charged_cycles = charged_cycles;
  }
  // Patched flash: what was worked out from those bytes no longer holds.
  void forget_blocks(uint32_t flash_offset, uint32_t n) {
    forget_code(flash_offset, n);
    calls.forget_recordings();  // recorded from the old code
    loop.forget_plans();
  }

  // Stops and faults.
  void stop(StopReason why) {
    reason = why;
    stopping = true;
    quick = Quick::kOff;
    inputs_changed();
    uc_emu_stop(uc);
  }
  void raise_fault(std::string exception, std::string detail, uint32_t pc, std::optional<uint32_t> address);
  Picos core_time() const;
  RunResult run(Picos until);
  void sleep_until_woken();

  // Fault status as the core would leave it in CFSR/HFSR (a handler of our own is never run).
  void record_fault(uint32_t cfsr, uint32_t hfsr, std::optional<uint32_t> bus_address = std::nullopt) {
    chip.scb().record_fault(cfsr, hfsr);
    if (bus_address) chip.scb().set_fault_address(0, *bus_address);
  }
  bool mem_read(uint32_t address, void* out, size_t n) { return uc_mem_read(uc, address, out, n) == UC_ERR_OK; }
  bool mem_write(uint32_t address, const void* in, size_t n) { return uc_mem_write(uc, address, in, n) == UC_ERR_OK; }

  // What the fast-forward parts see of all this.
  CpuPort port() {
    return {*this, *this, *this, *this, *this, *this,
            {self.instructions_, self.skipped_instructions_, self.interpreted_instructions_, self.replayed_instructions_},
            bus, chip.diagnostics()};
  }

  Emulator& self;
  Stm32f407& chip;
  Bus& bus;
  Nvic& nvic;
  uc_engine* uc = nullptr;
  uc_context* saved = nullptr;
  std::vector<uc_hook> hooks;
  struct MmioRegion {
    Impl* impl;
    uint32_t base;
  };
  std::array<MmioRegion, 3> regions{};

  // Run state.
  bool stop_requested = false;
  bool stopping = false;
  StopReason reason = StopReason::kTimeReached;
  uint32_t break_pc = kNoAddress;
  // The block the engine stopped before, at its start: the core's PC once Unicorn returns
  // (Unicorn 2.0.1 leaves PC where it last synced it when a code hook is attached).
  uint32_t stopped_before = kNoAddress;
  bool calling = false;
  bool returned = false;

  bool fp_granted = false;
  std::vector<ActiveException> active;

  // Fast-forward (fast_forward/): each part with its own state, reaching the rest through port().
  LoopWatch loop{port()};
  CallRecording calls{port(), loop};
  InterpretedBlocks interpreter{port(), calls};

  uint32_t scratch_next = 0;
  uint32_t scratch_end = kCcmBase + kCcmSize;

  // A debugger's breakpoints, watchpoints and steps (debug_hooks.h); while any is set,
  // fast-forward is off.
  std::unique_ptr<DebugPort> debug;
  bool debugging = false;
};

}  // namespace sim
