// How the fast-forward parts reach the CPU: its registers, its memory windows, its cycle keeper,
// its block cache and the block now running, as references to those rooms' own objects, plus
// the few steps of the block sequencer that the interpreter takes as the engine would (their
// declarations only: the sequencer's inside stays out of sight). The parts take this, never
// the emulator's whole inside.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <string>

#include "../../core/bus.h"
#include "../../core/diagnostics.h"
#include "../block_cache.h"
#include "../core_registers.h"
#include "../cycle_keeper.h"
#include "../memory_windows.h"

namespace sim::cpu {

// What the interpreter and a replayed call ask of the block sequencer and the exceptions room.
// Plain member functions, defined beside the emulator's inside (core_steps.cpp) and compiled
// in one unit with it: no dispatch on the path every interpreted block takes (measured: the
// same calls as virtual functions cost 3.5% more instructions over the demo scenario).
class CoreSteps {
 public:
  // A block begun exactly as the engine begins one: time, events, exceptions, stops, loop watch.
  // The block is the block cache's entry the interpreter left in found_next: a flash block
  // without floating point, not at a break address nor Default_Handler.
  void start_block(uint32_t pc, uint32_t size);
  // A branch to EXC_RETURN in handler mode: the exception returned from.
  void return_from_exception();
  bool in_handler() const;
  // The run ends at the next block start (a stop, a fault), or has a fault.
  bool is_stopping() const;
  bool faulted() const;
  // Where a caller asked the run to stop, if anywhere (kNoAddress).
  uint32_t break_address() const;
  bool stop_asked() const;
  // Whether the core must answer now: an exception it can take is pending, or a stop is asked.
  bool core_called() const;
  // A peripheral register access, charged to its instruction, to the bus and back.
  uint32_t register_read(uint32_t address, unsigned size);
  void register_write(uint32_t address, unsigned size, uint32_t value);
  // A memory fault at the running block, reported as the engine reports it; the run stops.
  void memory_fault(uc_mem_type type, uint32_t address, unsigned size);
  // Something the emulator cannot go on from: reported as a fault, the run stops.
  void fail(std::string what, std::string detail, uint32_t pc);

 protected:
  CoreSteps() = default;
  ~CoreSteps() = default;
};

// The emulator's instruction counts (emulator.h says what each counts).
struct InstructionCounts {
  uint64_t& executed;
  uint64_t& skipped;
  uint64_t& interpreted;
  uint64_t& replayed;
};

struct CpuPort {
  CoreRegisters& registers;
  MemoryWindows& memory;
  CycleKeeper& cycles;
  BlockCache& blocks;
  RunningBlock& block;
  CoreSteps& core;
  InstructionCounts counts;
  Bus& bus;
  const Diagnostics& diagnostics;  // the models' findings: a pass or call that made one proves nothing

  size_t findings() const { return diagnostics.findings().size(); }
  // The core's cycle: the clock's plus what is owed to it.
  uint64_t core_cycle() const { return cycles.clock.cycles() + cycles.owed; }
};

}  // namespace sim::cpu
