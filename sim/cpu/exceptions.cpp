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

bool Emulator::Impl::take_pending(uint32_t return_pc) {
  uint8_t priority = 0;
  const int exception = nvic.highest_pending(&priority);
  if (exception == 0 || priority >= execution_priority()) return false;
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

bool Emulator::Impl::enter(int exception, uint32_t return_pc) {
  if (active.empty() && (reg(UC_ARM_REG_CONTROL) & 2u)) {
    raise_fault("exception entry from the process stack", "thread mode on PSP is not emulated", return_pc, std::nullopt);
    stop(StopReason::kFault);
    return false;
  }
  std::array<uint32_t, 8> frame{};
  for (int i = 0; i < 4; ++i) frame[i] = reg(UC_ARM_REG_R0 + i);
  frame[4] = reg(UC_ARM_REG_R12);
  frame[5] = reg(UC_ARM_REG_LR);
  frame[6] = return_pc & ~1u;
  const uint32_t sp = reg(UC_ARM_REG_SP);
  const bool pad = (sp & 4u) != 0;  // the frame is 8-byte aligned; xPSR bit 9 records the padding
  const uint32_t frame_sp = (pad ? sp - 4 : sp) - 32;
  frame[7] = (reg(UC_ARM_REG_XPSR) & ~(1u << 9)) | (pad ? 1u << 9 : 0) | (1u << 24);
  if (!in_ram(frame_sp, 32) || !mem_write(frame_sp, frame.data(), sizeof frame)) {
    record_fault(kStkErr, kHfsrForced);
    raise_fault("HardFault (stacking error)", "the stack pointer " + hex(sp) + " does not point into RAM", return_pc,
                frame_sp);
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
  active.push_back({exception, nvic.priority(exception), FpState{}, false});
  ++fp_unstacked;
  nvic.activate(exception);
  set_reg(UC_ARM_REG_SP, frame_sp);
  set_reg(UC_ARM_REG_LR, active.size() > 1 ? kExcReturnHandler : kExcReturnThread);
  set_reg(UC_ARM_REG_IPSR, static_cast<uint32_t>(exception));
  jump_through_stub(kEntryStub, kEntryLiteral, vector);
  owed += kEntryCycles;
  return true;
}

void Emulator::Impl::exit_exception() {
  const uint32_t exc_return = reg(UC_ARM_REG_PC) | 1u;
  if (active.empty()) {
    raise_fault("exception return in thread mode", "", exc_return, std::nullopt);
    stop(StopReason::kFault);
    return;
  }
  const uint32_t expected = active.size() > 1 ? kExcReturnHandler : kExcReturnThread;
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
  if (!in_ram(sp, 32) || !mem_read(sp, frame.data(), sizeof frame)) {
    record_fault(kUnstkErr, kHfsrForced);
    raise_fault("HardFault (unstacking error)", "the stack pointer " + hex(sp) + " does not point into RAM", exc_return, sp);
    stop(StopReason::kFault);
    return;
  }
  for (int i = 0; i < 4; ++i) set_reg(UC_ARM_REG_R0 + i, frame[i]);
  set_reg(UC_ARM_REG_R12, frame[4]);
  set_reg(UC_ARM_REG_LR, frame[5]);
  const uint32_t xpsr = frame[7];
  set_reg(UC_ARM_REG_APSR_NZCVQG, xpsr & 0xF80F0000u);
  set_reg(UC_ARM_REG_IPSR, xpsr & 0x1FFu);
  set_reg(UC_ARM_REG_SP, sp + 32 + ((xpsr & (1u << 9)) ? 4 : 0));
  const ActiveException done = active.back();
  active.pop_back();
  nvic.deactivate(done.number);
  if (done.fp_stacked) restore_fp(done.fp);
  else --fp_unstacked;  // no floating point since the entry: the registers are the interrupted code's
  jump_through_stub(kExitStub, kExitLiteral, frame[6] | 1u);
  owed += kExitCycles;
}

void Emulator::Impl::on_interrupt(uint32_t intno) {
  quick = Quick::kOff;  // an exception entered or returned from, or a stop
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
