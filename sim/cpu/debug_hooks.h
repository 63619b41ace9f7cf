// A debugger's hold on the core: breakpoints, write watchpoints, single steps, registers.
//
// A stop happens before the instruction it names has executed, wherever it falls in a block:
// the part of the block that ran is charged its instructions and cycles, the rest runs when
// the core goes on, and no exception is taken at the point of the stop that would not have been
// taken there without it (exceptions are taken at block starts). So a run stopped and resumed
// any number of times gives the same state, time and trace as the run that never stopped.
//
// An IT instruction and the one to four instructions it makes conditional are one unit: the
// engine (Unicorn 2.0.1) cannot stop inside an IT block, so a single step over an IT runs the
// whole block; a breakpoint inside one (GDB steps by breakpoints on the next instructions)
// stops before the next instruction hooked or the next block after it, or is not seen where
// the engine runs the block without hooks; a predicted store inside one is not seen (the write
// stops just after the block).
//
// While any breakpoint, watchpoint or step is set, fast-forward is off: an idle wait jumped, an
// interpreted block or a replayed call could pass over the address or the store unseen.
// Engine hooks are attached only where needed: a breakpoint hooks its own instruction; a
// watchpoint or a step hooks every instruction (slower, as on silicon with a debugger attached).
//
// A write watchpoint stops before the store that writes into its range (GDB's model of ARM
// watchpoints: it then steps over the store and compares the value). Stores whose address the
// decoder gives (STR/STRB/STRH/STRD/STM with a register base other than SP) are seen before
// they run; any other write into the range (PUSH, SP-relative, VSTR) stops just after it.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "emulator.h"

namespace sim {

struct DebugStop {
  enum class Kind { kNone, kBreakpoint, kWatchpoint, kStep };
  Kind kind = Kind::kNone;
  uint32_t pc = 0;
  uint32_t data_address = 0;  // for a watchpoint: the first byte written in its range
};

class DebugPort {
 public:
  explicit DebugPort(Emulator::Impl& impl);
  ~DebugPort();
  DebugPort(const DebugPort&) = delete;
  DebugPort& operator=(const DebugPort&) = delete;

  // Instruction addresses (bit 0 ignored). False when already set / not set.
  bool add_breakpoint(uint32_t address);
  bool remove_breakpoint(uint32_t address);
  // A write watchpoint on [address, address + length).
  bool add_watchpoint(uint32_t address, uint32_t length);
  bool remove_watchpoint(uint32_t address, uint32_t length);
  void clear();

  // Before each run: whether the run is a single step (it stops before the second instruction
  // it reaches, which is the handler's first one if an exception comes in between).
  void resume(bool single_step);
  // Why the last run stopped for the debugger (kind kNone: it did not).
  const DebugStop& last_stop() const { return last_; }
  // Any breakpoint, watchpoint or step: fast-forward stays off.
  bool active() const { return !breakpoints_.empty() || !watchpoints_.empty() || stepping_; }

  // Core registers by Unicorn id, as the core has them at the stop.
  uint32_t reg(int unicorn_reg_id);
  void set_reg(int unicorn_reg_id, uint32_t value);

  // The engine's side.
  void on_code(uint32_t pc);
  void on_write(uint32_t address, unsigned size);
  // At a block start, before anything else: true if a breakpoint met inside an IT block stops
  // the core here.
  bool stop_before_block(uint32_t pc);
  // At a block start (`size` bytes): true if it is the rest of a block a stop split, whose
  // exceptions wait for the next block as they would have without the stop. The rest goes on
  // as the whole block, its register accesses charged as in the run that never stopped.
  // Forgets the split either way.
  bool resuming_mid_block(uint32_t pc, uint32_t size);

 private:
  void stop_at(uint32_t pc, DebugStop::Kind kind, uint32_t data_address = 0);
  bool predicted_store(uint32_t pc, uint32_t* address);
  bool inside_it_block(uint32_t pc);
  void update_hooks();

  Emulator::Impl& m_;
  std::set<uint32_t> breakpoints_;
  std::vector<std::pair<uint32_t, uint32_t>> watchpoints_;  // address, length
  std::vector<std::pair<uint32_t, size_t>> breakpoint_hooks_;  // address, hook
  std::vector<size_t> watch_hooks_;
  size_t every_instruction_hook_ = 0;
  bool have_every_instruction_hook_ = false;
  bool stepping_ = false;
  unsigned steps_seen_ = 0;
  uint32_t skip_pc_ = 1;            // the instruction a stop was at: it runs first on resume
  uint32_t current_pc_ = 1;         // the instruction executing now (from the code hook)
  uint32_t skipped_store_pc_ = 1;   // a store resumed over: its write does not stop again
  bool late_watch_ = false;         // a write the decoder did not foresee: stop at the next one
  uint32_t late_watch_address_ = 0;
  uint32_t hold_exceptions_at_ = 1;
  uint32_t it_begin_ = 1, it_end_ = 1;  // the instructions of the IT block just begun
  bool stop_after_it_block_ = false;      // a breakpoint inside an IT block was reached
  // The block a stop split: where it begins and ends, the instructions that ran, the engine's
  // charge of its register accesses then, and its cycles up to the stop.
  struct Split {
    uint32_t pc = 1, end = 1, ran = 0, charged = 0, charged_cycles = 0, cycles_through = 0;
  } split_;
  DebugStop last_;
};

}  // namespace sim
