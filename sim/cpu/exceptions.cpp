#include "emulator_impl.h"

namespace sim {

// ---- exceptions ----------------------------------------------------------------------------

int Emulator::Impl::execution_priority() {
  int p = active.empty() ? 256 : active.back().priority;
  if (reg(UC_ARM_REG_FAULTMASK) & 1u) return -1;
  if (reg(UC_ARM_REG_PRIMASK) & 1u) p = std::min(p, 0);
  const uint32_t basepri = reg(UC_ARM_REG_BASEPRI) & Nvic::kPriorityMask;
  if (basepri != 0) p = std::min(p, static_cast<int>(basepri));
  return p;
}

int Emulator::Impl::exception_to_take() {
  uint8_t priority = 0;
  const int exception = nvic.highest_pending(&priority);
  return exception != 0 && preempts(priority, execution_priority()) ? exception : 0;
}

bool Emulator::Impl::take_pending(uint32_t return_pc) {
  const int exception = exception_to_take();
  if (exception == 0) return false;
  cancel_block();  // the block did not run; the handler runs instead
  enter(exception, return_pc);
  return true;
}

FpState Emulator::Impl::save_fp() {
  FpState fp;
  for (int i = 0; i < 16; ++i) uc_reg_read(uc, UC_ARM_REG_S0 + i, &fp.s[i]);
  uc_reg_read(uc, UC_ARM_REG_FPSCR, &fp.fpscr);
  return fp;
}

void Emulator::Impl::restore_fp(const FpState& fp) {
  for (int i = 0; i < 16; ++i) uc_reg_write(uc, UC_ARM_REG_S0 + i, &fp.s[i]);
  uc_reg_write(uc, UC_ARM_REG_FPSCR, &fp.fpscr);
}

ExceptionFrame Emulator::Impl::frame_to_stack(uint32_t return_pc) {
  return entry_frame({reg(UC_ARM_REG_R0), reg(UC_ARM_REG_R1), reg(UC_ARM_REG_R2), reg(UC_ARM_REG_R3)}, reg(UC_ARM_REG_R12),
                     reg(UC_ARM_REG_LR), return_pc, reg(UC_ARM_REG_XPSR), reg(UC_ARM_REG_SP));
}

void Emulator::Impl::begin_handler(int exception, const ExceptionFrame& frame) {
  active.push_back({exception, nvic.priority(exception), FpState{}, false});
  ++fp_unstacked;
  nvic.activate(exception);
  inputs_changed();
  set_reg(UC_ARM_REG_SP, frame.sp);
  set_reg(UC_ARM_REG_LR, exc_return_for(active.size()));
  set_reg(UC_ARM_REG_IPSR, static_cast<uint32_t>(exception));
  owed += kEntryCycles;
}

uint32_t Emulator::Impl::end_handler(const std::array<uint32_t, 8>& frame, uint32_t sp) {
  for (int i = 0; i < 4; ++i) set_reg(UC_ARM_REG_R0 + i, frame[i]);
  set_reg(UC_ARM_REG_R12, frame[4]);
  set_reg(UC_ARM_REG_LR, frame[5]);
  const uint32_t xpsr = frame[7];
  set_reg(UC_ARM_REG_APSR_NZCVQG, xpsr & kUnstackedApsr);
  set_reg(UC_ARM_REG_IPSR, xpsr & kUnstackedIpsr);
  set_reg(UC_ARM_REG_SP, sp_after_return(sp, xpsr));
  const ActiveException done = active.back();
  active.pop_back();
  nvic.deactivate(done.number);
  inputs_changed();
  if (done.fp_stacked) restore_fp(done.fp);
  else --fp_unstacked;  // no floating point since the entry: the registers are the interrupted code's
  owed += kExitCycles;
  return frame[6] | 1u;
}

bool Emulator::Impl::enter(int exception, uint32_t return_pc) {
  if (active.empty() && (reg(UC_ARM_REG_CONTROL) & 2u)) {
    raise_fault("exception entry from the process stack", "thread mode on PSP is not emulated", return_pc, std::nullopt);
    stop(StopReason::kFault);
    return false;
  }
  const ExceptionFrame frame = frame_to_stack(return_pc);
  if (!in_ram(frame.sp, kFrameBytes) || !mem_write(frame.sp, frame.words.data(), kFrameBytes)) {
    record_fault(kStkErr, kHfsrForced);
    raise_fault("HardFault (stacking error)", "the stack pointer " + hex(reg(UC_ARM_REG_SP)) + " does not point into RAM",
                return_pc, frame.sp);
    stop(StopReason::kFault);
    return false;
  }
  const uint32_t vtor = chip.scb().vtor() & ~0x7Fu;
  uint32_t vector = 0;
  if (!mem_read(vtor + 4u * static_cast<uint32_t>(exception), &vector, 4) || (vector & 1u) == 0) {
    record_fault(0, kHfsrVectTbl);
    raise_fault("HardFault (vector read)",
                "the vector of " + exception_name(exception) + " at " + hex(vtor + 4u * exception) + " is " + hex(vector),
                return_pc, vtor + 4u * exception);
    stop(StopReason::kFault);
    return false;
  }
  begin_handler(exception, frame);
  jump_through_stub(kEntryStub, kEntryLiteral, vector);
  return true;
}

void Emulator::Impl::exit_exception() {
  const uint32_t exc_return = reg(UC_ARM_REG_PC) | 1u;
  if (active.empty()) {
    raise_fault("exception return in thread mode", "", exc_return, std::nullopt);
    stop(StopReason::kFault);
    return;
  }
  const uint32_t expected = exc_return_for(active.size());
  if (exc_return != expected) {
    record_fault(kInvPc, kHfsrForced);
    raise_fault("HardFault (invalid EXC_RETURN)",
                "returned with " + hex(exc_return) + " from " + exception_name(active.back().number) + ", expected " +
                    hex(expected),
                exc_return, std::nullopt);
    stop(StopReason::kFault);
    return;
  }
  const uint32_t sp = reg(UC_ARM_REG_SP);
  std::array<uint32_t, 8> frame{};
  if (!in_ram(sp, kFrameBytes) || !mem_read(sp, frame.data(), kFrameBytes)) {
    record_fault(kUnstkErr, kHfsrForced);
    raise_fault("HardFault (unstacking error)", "the stack pointer " + hex(sp) + " does not point into RAM", exc_return, sp);
    stop(StopReason::kFault);
    return;
  }
  jump_through_stub(kExitStub, kExitLiteral, end_handler(frame, sp));
}

void Emulator::Impl::on_interrupt(uint32_t intno) {
  quick = Quick::kOff;  // an exception entered or returned from, or a stop
  inputs_changed();
  switch (intno) {
    case kExcpExceptionExit:
      exit_exception();
      return;
    case kExcpSwi: {
      // SVC is synchronous: taken at once if its priority can preempt, else it escalates.
      const uint32_t next = reg(UC_ARM_REG_PC);
      commit_block();
      if (nvic.priority(Nvic::kSvCall) < execution_priority()) {
        enter(Nvic::kSvCall, next);
      } else {
        raise_fault("HardFault (SVC escalated)", "SVC while its priority cannot preempt", next - 2, std::nullopt);
        stop(StopReason::kFault);
      }
      return;
    }
    case kExcpBkpt: {
      const uint32_t pc = reg(UC_ARM_REG_PC);
      uint16_t insn = 0;
      mem_read(pc, &insn, 2);
      commit_block();
      if (insn == kBkptSemihosting && reg(UC_ARM_REG_R0) == kSysExit) {
        stop(StopReason::kExited);
      } else {
        raise_fault("HardFault (BKPT without a debugger)", "", pc, std::nullopt);
        stop(StopReason::kFault);
      }
      return;
    }
    case kExcpUdef: {
      const uint32_t pc = reg(UC_ARM_REG_PC);
      uint32_t insn = 0;
      mem_read(pc, &insn, 4);
      record_fault(kUndefInstr, kHfsrForced);
      raise_fault("UsageFault (undefined instruction)", "instruction bytes " + hex(insn), pc, std::nullopt);
      stop(StopReason::kFault);
      return;
    }
    default:
      raise_fault("core exception " + std::to_string(intno) + " from the emulator", "", reg(UC_ARM_REG_PC), std::nullopt);
      stop(StopReason::kFault);
  }
}

}  // namespace sim
