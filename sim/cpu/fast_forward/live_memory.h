// The memory of blocks the interpreter runs in the engine's stead, and of calls it records.
#pragma once

#include <cstring>
#include <optional>

#include "call_recording.h"
#include "cpu_port.h"

namespace sim::cpu {

// Memory as the core sees it, for blocks the interpreter runs: RAM and flash directly, the
// peripherals through the same register-access path as the engine's, anything else a fault
// reported as the engine reports it.
class LiveMemory : public thumb::Memory {
 public:
  LiveMemory(const CpuPort& cpu, CallRecording& calls, thumb::Core& core)
      : memory_(cpu.memory), steps_(cpu.core), block_(cpu.block), calls_(calls), core_(core) {
    open_windows(true);
  }

  bool load(uint32_t address, unsigned size, uint32_t* value) override {
    if (peripheral(address, size)) {
      if (!injected_ && unaligned(address, size)) return leave_to_engine();
      if (injected_) {  // read already, by a replayed call that went another way here
        *value = *injected_ & lanes(size);
        injected_.reset();
        if (calls_.active()) calls_.recorded_access(address, size, false, *value);
        return true;
      }
      *value = steps_.register_read(address, size) & lanes(size);
      if (calls_.active()) calls_.recorded_access(address, size, false, *value);
      return true;
    }
    if (calls_.active()) {  // the windows are closed while a call is recorded
      if (const uint8_t* p = memory_.data_at(address, size, false)) {
        *value = 0;
        std::memcpy(value, p, size);
        calls_.recorder().loaded(address, size, *value, !MemoryWindows::in_ram(address, size));
        return true;
      }
      calls_.abort();
    }
    if (const uint8_t* p = memory_.code_at(address, size)) {  // system memory
      *value = 0;
      std::memcpy(value, p, size);
      return true;
    }
    return fault(UC_MEM_READ_UNMAPPED, address, size);
  }
  bool store(uint32_t address, unsigned size, uint32_t value) override {
    if (uint8_t* p = memory_.data_at(address, size, true)) {
      std::memcpy(p, &value, size);
      if (calls_.active()) calls_.recorder().stored(address, size, value & lanes(size), p);
      return true;
    }
    if (peripheral(address, size)) {
      if (!swallow_ && unaligned(address, size)) return leave_to_engine();
      if (swallow_) {
        swallow_ = false;
        return true;
      }
      steps_.register_write(address, size, value & lanes(size));
      if (calls_.active()) calls_.recorded_access(address, size, true, value & lanes(size));
      return true;
    }
    return fault(memory_.data_at(address, size, false) || memory_.code_at(address, size) ? UC_MEM_WRITE_PROT
                                                                                   : UC_MEM_WRITE_UNMAPPED,
                 address, size);
  }

  void inject(uint32_t value) { injected_ = value; }
  // The access just refused is the engine's to make: the instruction is handed back to it.
  bool left_to_engine() const { return left_to_engine_; }
  void swallow_store() { swallow_ = true; }
  // Open, loads from RAM and flash and stores into RAM go straight to memory; closed (while a
  // call is recorded) each comes here, to be seen.
  void open_windows(bool open) {
    if (open) {
      windows = memory_.ram_and_flash();
      store_windows = {{{kSramBase, kSramSize, memory_.sram}, {kCcmBase, kCcmSize, memory_.ccm}}};
    } else {
      windows = {};
      store_windows = {};
    }
  }

 private:
  static uint32_t lanes(unsigned size) { return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1; }
  // The engine splits an unaligned register access into smaller ones (a store into bytes, a load
  // into the aligned accesses around it): the models see those, so only the engine makes it.
  static bool unaligned(uint32_t address, unsigned size) { return (address & (size - 1)) != 0; }
  bool leave_to_engine() {
    left_to_engine_ = true;
    return false;
  }
  static bool peripheral(uint32_t address, unsigned size) {
    for (const MemoryRegion& r : kMmio)
      if (r.contains(address, size)) return true;
    return false;
  }
  bool fault(uc_mem_type type, uint32_t address, unsigned size) {
    // The engine knows only its block's start when memory faults; the report says the same.
    const uint32_t at = core_.r[15];
    core_.r[15] = block_.running->pc;
    steps_.memory_fault(type, address, size);
    core_.r[15] = at;
    return false;
  }

  // (The port's parts this needs, held directly: every access the interpreter makes comes here.)
  const MemoryWindows& memory_;
  CoreSteps& steps_;
  const RunningBlock& block_;
  CallRecording& calls_;
  thumb::Core& core_;
  std::optional<uint32_t> injected_;
  bool swallow_ = false;  // the next register write is made already
  bool left_to_engine_ = false;
};

}  // namespace sim::cpu
