/*
 * Forwards the requests of the fast-forward parts to the emulator that owns them, so that blocks
 * run outside the engine go through the same block starts, register accesses and faults. The
 * downcast in `steps_owner` is unchecked: a CoreSteps must be the base of an Emulator::Impl.
 */
#include "emulator_impl.h"

namespace sim::cpu {

// ---- the steps the fast-forward parts take as the engine would (fast_forward/cpu_port.h) ----

static Emulator::Impl& steps_owner(CoreSteps& s) { return static_cast<Emulator::Impl&>(s); }
static const Emulator::Impl& steps_owner(const CoreSteps& s) { return static_cast<const Emulator::Impl&>(s); }

// Set `found_next` to this block's entry first: the usual path dereferences it without a null
// check.
void CoreSteps::start_block(uint32_t pc, uint32_t size) { steps_owner(*this).interpreted_start(pc, size); }
void CoreSteps::return_from_exception() { steps_owner(*this).exit_exception(); }
bool CoreSteps::in_handler() const { return !steps_owner(*this).active.empty(); }
bool CoreSteps::is_stopping() const { return steps_owner(*this).stopping; }
bool CoreSteps::faulted() const { return steps_owner(*this).self.fault().has_value(); }
uint32_t CoreSteps::break_address() const { return steps_owner(*this).break_pc; }
bool CoreSteps::stop_asked() const { return steps_owner(*this).stop_requested; }
// True while a stop is only asked for; `is_stopping` reads the separate `stopping` flag.
bool CoreSteps::core_called() const {
  const Emulator::Impl& m = steps_owner(*this);
  return m.nvic.any_takeable() || m.stop_requested;
}
uint32_t CoreSteps::register_read(uint32_t address, unsigned size) { return steps_owner(*this).mmio_read(address, size); }
void CoreSteps::register_write(uint32_t address, unsigned size, uint32_t value) {
  steps_owner(*this).mmio_write(address, size, value);
}
void CoreSteps::memory_fault(uc_mem_type type, uint32_t address, unsigned size) {
  Emulator::Impl& m = steps_owner(*this);
  m.on_invalid_memory(type, address, static_cast<int>(size), 0);
  // The interpreter runs inside the engine's block start, so the engine's own run must be ended
  // too.
  uc_emu_stop(m.uc);
}
void CoreSteps::fail(std::string what, std::string detail, uint32_t pc) {
  Emulator::Impl& m = steps_owner(*this);
  m.raise_fault(std::move(what), std::move(detail), pc, std::nullopt);
  m.stop(StopReason::kFault);
}

}  // namespace sim::cpu
