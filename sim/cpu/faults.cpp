#include "emulator_impl.h"

#include <cstdio>

namespace sim {

// Faults: what stops a run, reported as the core would have reported it.

std::string Fault::summary() const {
  std::string s = exception + " at PC " + hex(pc) + ", LR " + hex(lr);
  if (address) s += ", address " + hex(*address);
  if (ipsr != 0) s += ", in " + exception_name(ipsr);
  return s;
}

std::string Fault::describe() const {
  std::string s = summary() + "\n";
  if (!detail.empty()) s += detail + "\n";
  char buf[160];
  std::snprintf(buf, sizeof buf, "at %.3f us of virtual time; last bus accesses:\n", to_us(when));
  s += buf;
  for (const auto& a : recent) {
    std::snprintf(buf, sizeof buf, "  %12.3f us %s %s %s = %s (%u bytes)%s\n", to_us(a.when), a.write ? "write" : "read ",
                  hex(a.address).c_str(), a.write ? "<-" : "->", hex(a.value).c_str(), a.size,
                  a.mapped ? "" : " (nothing mapped)");
    s += buf;
  }
  return s;
}

bool Emulator::Impl::on_invalid_memory(uc_mem_type type, uint32_t address, int size, int64_t) {
  std::string what;
  switch (type) {
    case UC_MEM_READ_UNMAPPED: what = "BusFault (read of an unmapped address)"; break;
    case UC_MEM_WRITE_UNMAPPED: what = "BusFault (write to an unmapped address)"; break;
    case UC_MEM_FETCH_UNMAPPED: what = "BusFault (instruction fetch from an unmapped address)"; break;
    case UC_MEM_WRITE_PROT: what = "BusFault (write to flash or ROM)"; break;
    case UC_MEM_FETCH_PROT: what = "MemManage (instruction fetch from non-executable memory)"; break;
    default: what = "BusFault (read of a protected address)"; break;
  }
  const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
  uint32_t pc = fetch ? address : reg(UC_ARM_REG_PC);
  if (!fetch && pc == resumed_at) pc = resumed_from;
  std::string where = "PC is the start of the faulting block";
  if (fetch) {
    record_fault(kIbusErr, kHfsrForced);
    where = "the branch came from the block at " + hex(last_pc);
  } else {
    record_fault(kPreciseErr | kBfarValid, kHfsrForced, address);
    if (auto at = access_instruction(address)) {
      pc = *at;
      where = "PC is the faulting load or store";
    }
  }
  raise_fault(what, std::to_string(size) + "-byte access; " + where, pc, address);
  reason = StopReason::kFault;
  stopping = true;
  return false;
}

// The core's own time at the end of the block the fault stopped: the clock's, plus the cycles
// the core has run since they were last put on it (a wait's passes in the engine reach the
// clock only at the next event or register access), plus the rest of the running block, less
// the cycles the clock is ahead by (see `ahead`). The engine knows only the block's start, and
// where the interpreter handed a block over part-way its first part is on the clock already:
// the block's end is the same with fast-forward and without.
Picos Emulator::Impl::core_time() const {
  const uint64_t run = owed + (block_cycles - std::min(block_charged_cycles, block_cycles));
  if (run == ahead) return clock.now();
  if (run > ahead) return std::max(clock.now(), clock.after_cycles(run - ahead));
  const Clock::Rate rate = clock.rate();
  const uint64_t behind = ahead - run;
  if (clock.cycles() < rate.epoch_cycles + behind) return clock.now();  // from before the rate changed
  return rate.time_of(clock.cycles() - behind);
}

void Emulator::Impl::raise_fault(std::string exception, std::string detail, uint32_t pc, std::optional<uint32_t> address) {
  quick = Quick::kOff;  // the next block start stops the run
  inputs_changed();
  if (self.fault_) return;  // the first fault is the one that matters
  Fault f;
  f.exception = std::move(exception);
  f.detail = std::move(detail);
  f.pc = pc;
  f.lr = reg(UC_ARM_REG_LR);
  f.address = address;
  f.ipsr = reg(UC_ARM_REG_IPSR) & 0x1FFu;
  f.when = core_time();
  f.recent = bus.recent();
  if (auto name = self.image_.name_at(pc & ~1u)) f.detail += (f.detail.empty() ? "" : "; ") + std::string("in ") + *name;
  self.fault_ = std::move(f);
}

}  // namespace sim
