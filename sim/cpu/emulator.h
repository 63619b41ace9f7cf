// The STM32F407's Cortex-M4F core, emulated by Unicorn, running an image on the board's models.
//
// Memory: as the board's memory map gives it (Stm32f407::memory_map()): the image's PT_LOAD
// segments in flash (aliased at 0), SRAM and CCM RAM; the peripheral blocks and the system
// control space go to the board's bus. Any other address is a fault.
//
// Exceptions: the NVIC model holds what is pending; before each translated block the emulator
// takes the highest-priority pending exception that can preempt (PRIMASK, BASEPRI and the
// active exception's priority honoured), pushes the basic frame, saves S0-S15 and FPSCR of the
// interrupted code host-side (lazy stacking is not emulated), and unstacks on EXC_RETURN.
//
// Time: every instruction costs its Cortex-M4 cycles (cycle_cost.h: loads 2, stores 1, taken
// branches 1 + a 2-cycle refill, ...; exception entry 12, return 10), charged to the board's
// clock, which runs every model's events. A register access sees the clock with the cycles of
// its block up to and including its own instruction. Runs are deterministic: the same image and
// inputs give the same results, with or without fast-forward.
//
// Fast-forward (on by default; set_fast_forward(false) executes everything). A loop is watched
// from its head (the target of a backward branch) one pass to the next. Between two clock
// events the models cannot change, so:
//   - a loop whose pass writes nothing and leaves every register and every peripheral read as
//     the pass before (waiting on a flag or a tick) jumps to just before the next event in whole
//     passes;
//   - a loop that counts (a bounded wait with its counter in memory, a delay) and whose pass
//     reads the same peripheral registers with the same values as the pass before is run by
//     thumb_interpreter.h, pass by pass, up to the next event or the loop's end, with RAM
//     written as the core would.
// And outside such loops, a block of flash code that the engine has translated once (so that
// its extent is the engine's own) is run by the same interpreter in the engine's stead, block
// after block, each begun exactly as the engine begins one, until an exception entry or return,
// a stop, or a block it does not know hands back to the engine. An exception it meets there
// (the tick that ends an idle wait) it takes, runs and returns from itself when the handler's
// blocks are of that kind and touch only RAM, nothing else is pending and no event falls in it;
// otherwise the engine takes it.
// And a function call the interpreter enters (BL/BLX) is replayed from a recording of an earlier
// call with the same inputs (call_memo.h), if it touches no peripheral but the GPIO ports and
// ends before the next event: its register accesses are made at their own cycles, its stores and
// results are set, without executing it. A read that answers otherwise, where the call consults
// it, resumes execution at that very instruction (or in a recording of the way it went then).
// Either way the passes are counted as executed instructions and charged their cycles, so
// nothing the firmware can see differs, given the contract every model keeps (core/peripheral.h:
// state changes only at its own clock events and register accesses, and a read that changes it
// shows the change in the value read). What differs: the bus log (Bus::recent, the observer)
// does not show the repeated reads of passes run this way, nor a replayed call's read of the
// register it has just read; a test that counts register accesses turns fast-forward off.
//
// Faults stop the run and are kept in fault(): an access to an unmapped address or a write to
// flash, an undefined instruction, a floating-point instruction while CPACR does not grant
// CP10/CP11, execution reaching Default_Handler (an exception without its own handler), an
// exception return that does not match the active exception, a stack outside RAM, a system
// reset request (AIRCR SYSRESETREQ), SVC where it cannot preempt, BKPT (other than semihosting's
// SYS_EXIT, which ends the run as kExited).
//
// Typical use:
//   sim::Stm32f407 chip;
//   sim::Emulator cpu(chip, "build/arm/quilmor.elf");   // throws sim::ImageError
//   cpu.run_to("main", sim::ms(100));
//   cpu.run_for(sim::ms(1000));
//   uint32_t t = cpu.read_u32(cpu.symbol("VORN_Time"));
//   auto r = cpu.call("map", {sim::Arg::i32(5), ...});
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../board/stm32f407.h"
#include "../core/bus.h"
#include "../core/stop_reason.h"
#include "../core/time.h"
#include "elf_image.h"

struct uc_struct;

namespace sim {

class DebugPort;  // debug_hooks.h

struct Fault {
  std::string exception;  // what happened, in the core's terms: "unmapped read", "HardFault", ...
  std::string detail;     // one line more: the symbol, the stacked return address, ...
  uint32_t pc = 0;
  uint32_t lr = 0;
  std::optional<uint32_t> address;  // the faulting data address, where there is one
  uint32_t ipsr = 0;                // the active exception when it happened (0: thread mode)
  Picos when = 0;
  std::vector<BusAccess> recent;  // the last bus accesses, oldest first

  // One line: exception, PC, LR, address.
  std::string summary() const;
  // The summary, the detail and the recent bus accesses, one a line.
  std::string describe() const;
};

struct RunResult {
  StopReason reason;
  Picos time;
  bool ok() const { return reason != StopReason::kFault; }
};

// An argument of call(), placed by the AAPCS with the hard-float variant.
class Arg {
 public:
  enum class Kind { kWord, kDoubleWord, kFloat, kDouble };
  static Arg i32(int32_t v) { return Arg(Kind::kWord, static_cast<uint32_t>(v)); }
  static Arg u32(uint32_t v) { return Arg(Kind::kWord, v); }
  static Arg ptr(uint32_t address) { return Arg(Kind::kWord, address); }
  static Arg i64(int64_t v) { return Arg(Kind::kDoubleWord, static_cast<uint64_t>(v)); }
  static Arg f32(float v);
  static Arg f64(double v);

  Kind kind() const { return kind_; }
  uint64_t bits() const { return bits_; }

 private:
  Arg(Kind kind, uint64_t bits) : kind_(kind), bits_(bits) {}
  Kind kind_;
  uint64_t bits_;
};

struct CallResult {
  bool ok = false;
  std::string error;  // when not ok: the fault summary, or the time limit that passed
  uint32_t r0 = 0, r1 = 0;
  float s0 = 0;
  double d0 = 0;
  int32_t i32() const { return static_cast<int32_t>(r0); }
  uint64_t u64() const { return (uint64_t{r1} << 32) | r0; }
};

class Emulator {
 public:
  // Loads the image and resets the core. Throws ImageError for a missing or non-ARM image.
  Emulator(Stm32f407& chip, const std::string& elf_path);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Reloads memory from the image (SRAM and CCM cleared), clears the fault and the exception
  // state, and takes SP and PC from the vector table as the core does at reset. The board's
  // models are the caller's: use a fresh board for a fresh chip.
  void reset();

  // Runs until the board's clock reaches `t` (or a stop, a fault, an exit).
  RunResult run_until(Picos t);
  RunResult run_for(Picos d);
  // Runs until execution reaches `address` (a function's entry: its symbol), at most `limit`.
  RunResult run_to(uint32_t address, Picos limit);
  RunResult run_to(std::string_view symbol_name, Picos limit) { return run_to(symbol(symbol_name), limit); }
  // Ends the current run at the next block boundary; callable from a model's event. The next
  // run clears it.
  void request_stop();

  const std::optional<Fault>& fault() const { return fault_; }
  Stm32f407& chip() { return chip_; }
  const ElfImage& image() const { return image_; }

  // A symbol's value: a data address, or a function's address with bit 0 set as in the image.
  // Throws std::invalid_argument if the image has no such symbol.
  uint32_t symbol(std::string_view name) const;
  std::optional<uint32_t> find_symbol(std::string_view name) const;

  // Emulated memory, as the core sees it (a peripheral address goes to its model).
  // Throws std::out_of_range for an address nothing answers.
  uint32_t read_u32(uint32_t address);
  void write_u32(uint32_t address, uint32_t value);
  float read_f32(uint32_t address);
  double read_f64(uint32_t address);
  void read_bytes(uint32_t address, void* out, size_t n);
  void write_bytes(uint32_t address, const void* data, size_t n);
  std::vector<uint8_t> read_bytes(uint32_t address, size_t n);

  // Core registers (Unicorn register ids, UC_ARM_REG_*), for tests that look at the core.
  uint32_t reg(int unicorn_reg_id);
  uint32_t pc();

  // Calls an extern "C" function of the image with `args` in r0-r3 / s0-s15 / d0-d7 and the
  // stack, in thread mode, returning to a trap address. The core's registers are restored
  // afterwards (memory and the clock keep what the call did). Fails (ok false) on a fault or
  // when the function has not returned within `limit` of virtual time.
  CallResult call(std::string_view function, const std::vector<Arg>& args, Picos limit = ms(1000));
  // Scratch memory for records passed to call(), in CCM RAM above anything the image keeps
  // there; zeroed. Throws std::length_error when the area is full; reset() frees it all.
  uint32_t scratch_alloc(size_t bytes, size_t align = 8);

  void set_fast_forward(bool on);
  bool fast_forward() const { return fast_forward_; }
  // With fast-forward, ticks inside an idle wait that go alike are done many at a time (on by
  // default; off, each is taken on its own: the reference the batches are held to).
  void set_tick_batching(bool on) { tick_batching_ = on; }
  // Of the interpreted exceptions, the ticks done so, many at a time.
  uint64_t batched_ticks() const { return batched_ticks_; }
  // Instructions executed since reset, fast-forwarded passes included.
  uint64_t instructions() const { return instructions_; }
  // Instructions that fast-forward accounted for or ran outside the engine.
  uint64_t skipped_instructions() const { return skipped_instructions_; }
  // Of those, the ones the interpreter executed (loop passes and blocks); the rest were idle
  // passes jumped over.
  uint64_t interpreted_instructions() const { return interpreted_instructions_; }
  // Of those, the ones in function calls replayed from a recording of an earlier call with the
  // same inputs: their register accesses made, at their cycles, without executing them.
  uint64_t replayed_instructions() const { return replayed_instructions_; }
  // Exceptions the interpreter took, ran and returned from itself (their instructions are
  // among the interpreted ones).
  uint64_t interpreted_exceptions() const { return interpreted_exceptions_; }

  // Breakpoints, watchpoints, single steps and register writes for a debugger (debug_hooks.h).
  DebugPort& debug();

  struct Impl;  // the Unicorn engine and its hooks

 private:
  friend struct Impl;

  Stm32f407& chip_;
  ElfImage image_;
  std::optional<Fault> fault_;
  bool fast_forward_ = true;
  bool tick_batching_ = true;
  uint64_t instructions_ = 0;
  uint64_t skipped_instructions_ = 0;
  uint64_t interpreted_instructions_ = 0;
  uint64_t replayed_instructions_ = 0;
  uint64_t interpreted_exceptions_ = 0;
  uint64_t batched_ticks_ = 0;
  std::unique_ptr<Impl> impl_;  // last: it refers to the members above
};

}  // namespace sim
