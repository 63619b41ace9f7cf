#include "emulator_impl.h"

namespace sim {

// ---- the start of every block, whichever engine runs it -----------------------------------

// Out of the quick path's line, so that it needs no registers saved: the rest of the block
// starts, the quick one after each register access among them.
[[gnu::noinline]] void Emulator::Impl::block_start(uint32_t pc, uint32_t size) {
  if (!after_access_start(pc, size)) on_block(pc, size);
}

bool Emulator::Impl::after_access_start(uint32_t pc, uint32_t size) {
  settle_quick();
  if (quick != Quick::kAfterAccess || nvic.any_takeable()) return false;
  const QuickBlock& next = quick_blocks[block_slot(pc)];
  if (next.key != QuickBlock::key_of(pc, size)) return false;
  const uint64_t now_owed = owed + (block_cycles - block_charged_cycles) +
                            (block_fallthrough != kNoAddress && pc != block_fallthrough ? thumb::kRefillCycles : 0);
  if (now_owed >= owed_limit || now_owed >= QuickAccount::kOwedBound) return false;
  self.instructions_ += block_instructions;
  owed = now_owed;
  start_quick(next);
  return true;
}

void Emulator::Impl::on_block(uint32_t pc, uint32_t size) {
  quick = Quick::kOff;  // until this path finds nothing to do at this block's start
  const CachedBlock* const found = std::exchange(found_next, nullptr);
  commit_block();  // the previous block ran to its end
  const bool stub = pc >= kStubBase && pc < kStubEnd;
  if (debug != nullptr && !hand_in.active() && !stub && debug->stop_before_block(pc)) {  // after an IT block (debug_hooks.h)
    stopped_before = pc;
    stop(StopReason::kBreakpoint);
    return;
  }
  if (self.fault_) {  // met by the interpreter, which hands back where it happened: the run ends
    stop(StopReason::kFault);
    return;
  }
  if (pc >= kStubBase && pc < kStubEnd) {  // part of an exception entry or return, costed whole
    pending_fallthrough = kNoAddress;
    return;
  }
  pay_pending_refill(pc);
  pay_ahead();
  // Where the interpreter handed an instruction back part-way through a block, the engine
  // starts a block of its own there; to the core it is still the block begun before.
  const bool resumed = pc == hand_in.leave_to_engine && running != nullptr;
  resumed_at = resumed ? pc : kNoAddress;
  const uint32_t origin = resumed ? running->pc : pc;
  resumed_from = origin;
  // Behind the clock (see `ahead`): what an event brought is not due for the core yet.
  const bool behind = ahead != 0;
  const CachedBlock& info = found != nullptr ? *found : block_info(pc, size);
  begin(info);
  const bool backward = pc <= last_pc;
  last_pc = origin;
  if (deadline_due()) flush();
  block_checks(pc, size, info, backward, behind);
}

// The block start the interpreter makes: where nothing its checks read has changed since the
// last start that made them (start_inputs, cycle_keeper.h) and the deadline is not reached,
// on_block's path without them. The block is one the interpreter knows (CoreSteps::start_block):
// no stub, no floating point, no break address, no Default_Handler; no debugger is attached,
// nothing is ahead, no instruction is left to the engine.
// Every call it makes is its last step (the rare starts each in a helper below), so that the
// usual start saves no registers.
void Emulator::Impl::interpreted_start(uint32_t pc, uint32_t size) {
  if (start_inputs != StartInputs::kUnchanged) [[unlikely]]
    return interpreted_start_after_access(pc, size);
  const CachedBlock& info = *std::exchange(found_next, nullptr);
  commit_block();
  pay_pending_refill(pc);
  resumed_at = kNoAddress;
  resumed_from = pc;
  begin(info);
  const bool backward = pc <= last_pc;
  last_pc = pc;
  if (deadline_due()) [[unlikely]]
    return interpreted_start_due(pc, size, info, backward);
  if (calls.active()) return;
  loop.interpreted_block_begins(pc, info, backward);
}

// A start after register accesses or a change: the whole path unless all the accesses did was
// leave nothing pending.
[[gnu::noinline]] void Emulator::Impl::interpreted_start_after_access(uint32_t pc, uint32_t size) {
  if (start_inputs == StartInputs::kChanged || nvic.any_takeable()) return on_block(pc, size);
  start_inputs = StartInputs::kUnchanged;  // the access made nothing pending
  interpreted_start(pc, size);
}

// A start at the deadline, the block begun: the events run, then on_block's checks.
[[gnu::noinline]] void Emulator::Impl::interpreted_start_due(uint32_t pc, uint32_t size, const CachedBlock& info,
                                                             bool backward) {
  flush();
  block_checks(pc, size, info, backward, false);
}

// on_block's checks from the deadline on, the block begun.
void Emulator::Impl::block_checks(uint32_t pc, uint32_t size, const CachedBlock& info, bool backward, bool behind) {
  if ((!behind && (stop_due || stop_requested)) || pc == break_pc || pc == kReturnTrap || pc == default_handler) {
    cancel_block();
    if (!hand_in.active()) stopped_before = pc;
    if (pc == default_handler) {
      const uint32_t ipsr = reg(UC_ARM_REG_IPSR) & 0x1FFu;
      std::string detail;
      uint32_t stacked_pc = 0;
      if (ipsr != 0 && mem_read(reg(UC_ARM_REG_SP) + 24, &stacked_pc, 4))
        detail = "the interrupted code was at " + hex(stacked_pc);
      raise_fault(ipsr != 0 ? "unhandled exception " + exception_name(ipsr) + " reached Default_Handler"
                            : "Default_Handler reached in thread mode",
                  detail, pc, std::nullopt);
      stop(StopReason::kFault);
    } else if (pc == kReturnTrap && !calling) {
      raise_fault("execution reached system memory", "", pc, std::nullopt);
      stop(StopReason::kFault);
    } else if (pc == kReturnTrap) {
      returned = true;
      stop(StopReason::kBreakpoint);
    } else if (pc == break_pc) {
      stop(StopReason::kBreakpoint);
    } else if (stop_requested && !behind) {
      stop(StopReason::kStopRequested);
    } else {
      stop(StopReason::kTimeReached);
    }
    return;
  }
  const bool split = debug != nullptr && debug->resuming_mid_block(pc, size);  // a debugger stopped mid-block
  if (!behind && !split && nvic.any_takeable()) {
    if (hand_in.active() && take_in_interpreter(pc, size)) return;
    if (take_pending(pc)) return;
  }
  if (!fp_granted && info.has_fp) {
    cancel_block();
    record_fault(kNoCp, kHfsrForced);
    raise_fault("UsageFault (NOCP)", "a floating-point instruction while CPACR does not grant CP10 and CP11",
                info.fp_address, std::nullopt);
    stop(StopReason::kFault);
    return;
  }
  if (info.has_fp && fp_unstacked != 0) stack_fp_lazily();  // the block runs now
  if (!self.fast_forward_ || calls.active() || behind || debugging) {
    allow_quick_start(info);
    return;
  }
  if (split) return loop.spoil_pass();  // the rest of a block: neither a pass's evidence nor the interpreter's
  // Every check found nothing to do (take_pending may have declined a masked exception): the
  // interpreter's next starts may skip them until something they read changes.
  if (debug == nullptr && !self.fault_ && !stopping && !nvic.any_takeable() && hand_in.leave_to_engine == kNoAddress)
    start_inputs = StartInputs::kUnchanged;
  // A loop's head: the target of a backward branch, kept while it recurs; a pass runs from one
  // visit of the head to the next.
  loop.block_begins(pc, info, backward);
  if (pc == hand_in.leave_to_engine) {
    hand_in.leave_to_engine = kNoAddress;
    return;
  }
  if (!hand_in.active() && info.interpretable) interpreter.run();
}

}  // namespace sim
