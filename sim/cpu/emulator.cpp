#include "emulator_impl.h"

#include <stdexcept>

namespace sim {

// ---- running -------------------------------------------------------------------------------

void Emulator::Impl::sleep_until_woken() {
  // WFI/WFE: the core sleeps until an exception is pending (even one PRIMASK holds back).
  while (!nvic.any_takeable() && !stop_requested && clock.now() < stop_time) {
    auto next = clock.next_event();
    if (!next || *next >= stop_time) {
      clock.advance_to(stop_time);
      break;
    }
    clock.advance_to(*next);
  }
}

RunResult Emulator::Impl::run(Picos until) {
  if (self.fault_) return {StopReason::kFault, clock.now()};
  stop_time = until;
  stop_requested = false;
  // Between runs the caller may have written memory or changed a model outside the clock's
  // events: what the loop watch had seen proves nothing any more.
  loop.forget();
  loop.begin_pass();
  tick_batch.last.fill(TickPoint{});  // nor do the ticks' returns seen
  while (true) {
    deadline = owed_limit = 0;  // the caller may have scheduled events between runs
    flush();
    if (stop_due) return {StopReason::kTimeReached, clock.now()};
    stopping = false;
    reason = StopReason::kTimeReached;
    const uint32_t pc = reg(UC_ARM_REG_PC);
    cancel_block();
    stopped_before = kNoAddress;
    decide_engine_path();
    const uc_err err = uc_emu_start(uc, pc | 1u, 0xFFFFFFFFull, 0, 0);
    settle_quick();
    if (stopped_before != kNoAddress) set_reg(UC_ARM_REG_PC, stopped_before | 1u);
    commit_block();
    flush();
    if (err != UC_ERR_OK && !self.fault_) raise_fault(std::string("emulator error: ") + uc_strerror(err), "", reg(UC_ARM_REG_PC), std::nullopt);
    if (self.fault_) return {StopReason::kFault, clock.now()};
    if (stopping) {
      if (reason == StopReason::kTimeReached) continue;
      return {reason, clock.now()};
    }
    // Returned by itself: WFI or WFE (PC is on the next instruction).
    uint16_t before = 0;
    mem_read(reg(UC_ARM_REG_PC) - 2, &before, 2);
    if (before == 0xBF30u || before == 0xBF20u) {
      flush();
      sleep_until_woken();
      if (stop_requested) return {StopReason::kStopRequested, clock.now()};
    }
  }
}

// ---- public --------------------------------------------------------------------------------

Emulator::Emulator(Stm32f407& chip, const std::string& elf_path)
    : chip_(chip), image_(ElfImage::load(elf_path)), impl_(std::make_unique<Impl>(*this)) {
  impl_->open();
  if (auto h = image_.find("Default_Handler")) impl_->default_handler = h->value & ~1u;
  // A system reset would have to reset every model of the board as well: report it instead.
  chip_.scb().on_system_reset_request([this] {
    impl_->raise_fault("system reset requested", "AIRCR SYSRESETREQ; the board cannot be reset under a running image",
                       impl_->reg(UC_ARM_REG_PC), std::nullopt);
    impl_->stop_requested = true;
    impl_->inputs_changed();
  });
  reset();
}

Emulator::~Emulator() { chip_.scb().on_system_reset_request(nullptr); }

void Emulator::reset() {
  fault_.reset();
  instructions_ = 0;
  skipped_instructions_ = 0;
  interpreted_instructions_ = 0;
  replayed_instructions_ = 0;
  interpreted_exceptions_ = 0;
  batched_ticks_ = 0;
  impl_->calls.reset();
  impl_->ahead = 0;
  impl_->load_memory();
  impl_->reset_core();
}

RunResult Emulator::run_until(Picos t) {
  Impl& m = *impl_;
  m.break_pc = kNoAddress;
  return m.run(t);
}

RunResult Emulator::run_for(Picos d) { return run_until(chip_.clock().now() + d); }

RunResult Emulator::run_to(uint32_t address, Picos limit) {
  Impl& m = *impl_;
  m.break_pc = address & ~1u;
  RunResult r = m.run(chip_.clock().now() + limit);
  m.break_pc = kNoAddress;
  return r;
}

void Emulator::set_fast_forward(bool on) {
  fast_forward_ = on;
  // Without fast-forward the loop watch is told of no register access: what it saw proves nothing.
  impl_->loop.forget();
  impl_->loop.begin_pass();
  impl_->engine_fast = false;
  impl_->quick = Impl::Quick::kOff;  // on_block's whole path until the engine starts again
  impl_->inputs_changed();
}

void Emulator::request_stop() {
  impl_->stop_requested = true;
  impl_->deadline = impl_->owed_limit = impl_->quick_limit = 0;
  impl_->quick = Impl::Quick::kOff;
  impl_->inputs_changed();
}

}  // namespace sim
