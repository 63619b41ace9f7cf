// Calls recorded once and replayed: what a function call does to the models and to the core,
// worked out from one execution, so that a later call with the same inputs can be replayed
// against the models (every register access at its own cycle) without executing it.
//
// A call's inputs are what it reads before writing: registers, flags, words of RAM, and the
// peripheral registers it reads. The recorder follows where every register's value came from
// through the call's instructions (CallRecorder): a callee-saved register that is only pushed
// and popped back, or a return address only returned through, passes through the call without
// deciding anything, so calls that differ only there replay the same recording. A register value
// that anything else uses (an operand, an address, a compare) is a key: it must match.
//
// Replaying is exact as long as every register read that the call consults answers what it
// answered when recorded: the core, given the same inputs, would then have done the same,
// instruction for instruction. (A read nothing consults, such as a wait's discarded read, may
// answer otherwise.) A consulted read that answers otherwise is the point where the call would
// go another way: the recording holds the core's state just before every access, so execution
// resumes right there, and what it does from there is recorded as the call's fork for that
// answer, replayed the next time the same answer comes. An exception or stop that the call's own
// accesses bring (through an event they schedule) is answered where the core would have
// answered it, by resuming at the access before (emulator.cpp: `ahead`).
#pragma once

#include <array>
#include <bit>
#include <cstring>
#include <utility>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "../../core/bus.h"
#include "../thumb/core.h"
#include "../thumb/decode.h"
#include "../thumb/register_use.h"

namespace sim {

// Where a value came from: the entry value of register n (0-14), what the call's j-th register
// access read (kFromRead + j), or computed by the call from its inputs.
using Origin = uint16_t;
constexpr Origin kFromRead = 0x8000;
constexpr Origin kComputed = 0xFFFF;

// A value in a call entered with `entry` whose register reads answered `reads`.
inline uint32_t resolve(Origin from, uint32_t recorded, const thumb::Core& entry, const uint32_t* reads) {
  if (from == kComputed) return recorded;
  return from >= kFromRead ? reads[from - kFromRead] : entry.r[from];
}

struct CallState {  // the core with the origin of every value
  thumb::Core core;
  std::array<Origin, 15> from{};
  uint8_t flags_from_entry = 0;  // per flag (N, Z, C, V in bits 3 to 0): still its entry value

  // The core in a call entered with `entry`, written into `c` (not `entry` itself).
  void put_in_call(thumb::Core& c, const thumb::Core& entry, const uint32_t* reads) const;
  thumb::Core in_call(const thumb::Core& entry, const uint32_t* reads) const {
    thumb::Core c;
    put_in_call(c, entry, reads);
    return c;
  }
};

// A CallState put in a call the quick way, for the state every replay to the end puts in: the
// registers that still hold their own entry value (most, callee-saved ones passing through)
// copied at once, only the others resolved one by one.
class CallExit {
 public:
  void prepare(const CallState& state);
  // The same as state.put_in_call(c, entry, reads).
  void put_in_call(thumb::Core& c, const thumb::Core& entry, const uint32_t* reads) const {
    std::memcpy(c.r, entry.r, sizeof c.r);
    for (unsigned i = 0; i < others_; ++i) {
      const Other& o = other_[i];
      c.r[o.n] = resolve(o.from, o.value, entry, reads);
    }
    c.r[15] = pc_;
    c.n = flags_from_entry_ & 8u ? entry.n : flags_.n;
    c.z = flags_from_entry_ & 4u ? entry.z : flags_.z;
    c.c = flags_from_entry_ & 2u ? entry.c : flags_.c;
    c.v = flags_from_entry_ & 1u ? entry.v : flags_.v;
    c.itstate = flags_.itstate;
  }

 private:
  struct Other {  // a register whose value comes from elsewhere than its own entry value
    uint8_t n;
    Origin from;
    uint32_t value;  // where computed
  };
  std::array<Other, 15> other_{};
  unsigned others_ = 0;
  uint32_t pc_ = 0;
  thumb::Core flags_{};  // the flags and ITSTATE as recorded (its registers unused)
  uint8_t flags_from_entry_ = 0;
};

// The core just before an instruction that accessed a register, and how far the call had got.
struct CallSnapshot {
  CallState state;
  uint32_t block_pc = 0, block_size = 0;
  uint32_t index = 0;                              // the instruction's place in its block
  uint32_t charged = 0, charged_cycles = 0;        // of the block, put on the clock by the access
  uint64_t committed = 0;                          // instructions of the call's blocks finished before
};

struct RecordedAccess {
  uint64_t cycle;  // core cycles since the call's entry
  uint32_t address;
  uint8_t size;
  bool write;
  uint32_t value;
  uint32_t stores_before;  // RAM stores of the call made before this access
  // For a read: whether anything the call did depended on the value. One that nothing
  // consulted (a read only for its effect, or a wait that discards it) may answer otherwise.
  bool consulted = false;
  bool repeats = false;  // a read of the register the access before read
  // For a repeated read nothing consults: how many follow it alike (same register, nothing
  // consults them, no store between), as a wait's reads do.
  uint16_t alike_after = 0;
  // For the first read of such a run: whether the run's reads come at even intervals, so that
  // the bus can log the run as one.
  bool alike_even = false;
  // A read whose answer a replay must compare with `value` (one something consulted), worked
  // out once the recording ends: the replay's one test per access.
  bool checked = false;
  Bus::Target target{};  // the model that answered, for a replay to reach it directly
};

struct RecordedStore {  // a store to RAM, in order
  uint32_t address;
  uint8_t size;
  Origin from;  // a whole word from an entry register or a register read, or computed (`value`)
  uint32_t value;
  uint8_t* where;  // the emulator's own bytes at `address`, which stay where they are
};

struct RecordedCall {
  uint32_t entry_pc = 0;
  // The inputs that decide what the call does.
  uint16_t key_registers = 0;  // bit n: register n at entry must equal entry.r[n]
  thumb::Core entry;
  uint8_t key_flags = 0;  // the flags (N, Z, C, V in bits 3 to 0) that must be as at entry
  struct Word {
    uint32_t address;
    uint8_t size;
    uint32_t value;
  };
  std::vector<Word> key_memory;  // RAM read before the call wrote it

  std::vector<RecordedStore> stores;
  std::vector<RecordedAccess> accesses;
  std::vector<CallSnapshot> snapshots;  // one per access
  CallState exit;                       // at the return
  CallExit quick_exit;                  // the same, as a replay puts it in
  uint64_t instructions = 0, cycles = 0;
  uint32_t fallthrough = 0;  // where the last block would have gone on had its branch not been taken
  uint32_t last_block_pc = 0;
  // A replay passes over a run of alike reads without writing down each one's answer; it
  // writes them down only where something could look at them: a store or the exit taking a
  // value from one of them (then at once), a resume or a fork (then first).
  bool alike_answers_used = false;

  // The same call going another way: from access `at` on, when that read answers `value`. Its
  // recording shares everything before `at`; of its inputs, those from `inherited_key_memory`
  // on and the registers and flags this one has not as keys are its own.
  struct Fork {
    uint32_t at;
    uint32_t value;
    std::unique_ptr<RecordedCall> call;
  };
  std::vector<Fork> forks;
  size_t inherited_key_memory = 0;
  // As a fork: the inputs of its own to check when a replay turns to it, beyond its parent's.
  uint16_t own_key_registers = 0;
  uint8_t own_key_flags = 0;
  std::vector<uint32_t> own_consulted;  // reads before the fork that only it consults
  static constexpr size_t kMaxForks = 16;

  // Whether a call entered with `core` (and RAM read by `ram`) has this recording's inputs.
  template <typename ReadRam>
  bool matches(const thumb::Core& core, ReadRam&& ram) const {
    for (uint32_t regs = key_registers & 0x7FFFu; regs != 0; regs &= regs - 1)
      if (const int n = std::countr_zero(regs); core.r[n] != entry.r[n]) return false;
    if (((thumb::apsr_flags(core) ^ thumb::apsr_flags(entry)) >> 28 & key_flags) != 0) return false;
    for (const Word& w : key_memory)
      if (std::optional<uint32_t> v = ram(w.address, w.size); !v || *v != w.value) return false;
    return true;
  }
};

// Follows a call being executed instruction by instruction and writes its recording. The
// emulator tells it about every instruction and every memory access; anything it cannot follow
// exactly makes the recording fail (failed()), never wrong.
class CallRecorder {
 public:
  static constexpr size_t kMaxAccesses = 4096;

  CallRecorder(uint32_t entry_pc, const thumb::Core& entry);
  // Goes on from a replay of `parent` that went another way at access `at`: the call entered
  // with `entry`, its earlier reads answering `reads`.
  CallRecorder(const RecordedCall& parent, size_t at, const thumb::Core& entry, const uint32_t* reads);

  void before_instruction(const thumb::Core& core, const thumb::Decoded& d);
  void after_instruction(const thumb::Core& core);
  // The instruction now running loaded or stored RAM (or read flash: `constant`).
  void loaded(uint32_t address, unsigned size, uint32_t value, bool constant);
  void stored(uint32_t address, unsigned size, uint32_t value, uint8_t* where);
  // It accessed a peripheral register; `where` locates the instruction.
  void accessed(const RecordedAccess& access, CallSnapshot where);
  // A block begins that is not the call's return.
  void block_begins();
  bool failed() const { return failed_; }
  size_t accesses() const { return call_.accesses.size(); }
  size_t stores() const { return call_.stores.size(); }

  // The call has returned, leaving `core`.
  RecordedCall finish(const thumb::Core& core, uint64_t instructions, uint64_t cycles, uint32_t fallthrough);

 private:
  void fail() { failed_ = true; }
  // Something depends on a value of this origin: an input that must match.
  void key(Origin o) {
    if (o == kComputed) return;
    if (o >= kFromRead) call_.accesses[o - kFromRead].consulted = true;
    else call_.key_registers |= static_cast<uint16_t>(1u << o);
  }
  void key_flags(uint8_t flags) { call_.key_flags |= flags & state_.flags_from_entry; }
  void add_key_memory(uint32_t address, unsigned size, uint32_t value);
  // The register the n-th memory transfer of the running instruction loads or stores.
  int transfer_register(unsigned n) const;

  RecordedCall call_;
  CallState state_;
  bool failed_ = false;
  // The running instruction.
  thumb::Decoded d_;
  thumb::Core before_{};
  bool in_it_ = false;    // inside an IT block
  bool skipped_ = false;  // and its condition fails
  unsigned transfers_ = 0;
  bool touched_peripheral_ = false, touched_ram_ = false;
  std::array<std::pair<int, Origin>, 16> loads_{};  // registers loaded, with their values' origin
  unsigned loaded_count_ = 0;
  std::optional<Origin> pc_from_;  // where a branch of the running instruction took its target
  bool returned_through_lr_ = false;  // the last branch went to the entry's return address
  // Bytes of RAM the call has stored: the index of the store that wrote each last.
  std::unordered_map<uint32_t, uint32_t> written_;
};

// The recordings, by function entry, and how well each function takes to being replayed.
class CallMemo {
 public:
  // A recording's stores go to the addresses it made them at, so a call that uses the stack has
  // its entry SP as an input: the display's nibble writer, 16 nibbles from a few call depths,
  // takes some 50 recordings, and with fewer places they push each other out, recorded again
  // and again (13,000 recordings in the steered minute at 24 places, 50 at 96).
  static constexpr size_t kPerFunction = 96;

  struct Function {
    // Those that match most often first: a replay moves its recording one place up, and a new
    // recording takes the last place once all are taken. Each stays where it was made, so a
    // move up swaps two pointers, not two recordings.
    std::vector<std::unique_ptr<RecordedCall>> calls;
    uint32_t failures = 0, recordings = 0;
    uint64_t replays = 0;
    uint64_t fruitless = 0;  // replays that went another way before doing much

    // The first recording, in the order above, whose inputs a call entered with `core` has
    // (calls.size() if none). A recording whose probe value differs is passed over unread.
    template <typename ReadRam>
    size_t first_match(const thumb::Core& core, ReadRam&& ram) const {
      const uint32_t probe = core.r[probe_register] & probe_mask;
      for (size_t i = 0; i < calls.size(); ++i)
        if (probe_values[i] == probe && calls[i]->matches(core, ram)) return i;
      return calls.size();
    }
    // Recording i one place up (i > 0).
    void move_up(size_t i) {
      std::swap(calls[i], calls[i - 1]);
      std::swap(probe_values[i], probe_values[i - 1]);
    }
    // A new recording, at the end or in the last place once all are taken.
    void add(RecordedCall call);

   private:
    // A register every recording has as a key and its entry value in each, in the order of
    // `calls` (a mask of 0 where no register is a key of all: every recording is then read).
    // One flat array passes over most recordings without reaching them: the display's nibble
    // writer keeps some 50, told apart mostly by the nibble, the double multiply's by its
    // operands.
    int probe_register = 0;
    uint32_t probe_mask = 0;
    std::vector<uint32_t> probe_values;
  };
  Function& at(uint32_t pc) { return functions_[pc]; }
  Function* find(uint32_t pc) {
    auto it = functions_.find(pc);
    return it == functions_.end() ? nullptr : &it->second;
  }
  const Function* find(uint32_t pc) const {
    auto it = functions_.find(pc);
    return it == functions_.end() ? nullptr : &it->second;
  }
  // Whether a call to `pc` is worth recording now.
  bool may_record(uint32_t pc) const;
  // Recordings that failed before a function is no longer recorded.
  static constexpr uint32_t kMaxFailures = 4;
  // A call of `pc` ran longer than a recording holds. Such a function calls others (the
  // display's text writers call its byte writer, character by character) and does the same
  // work at every call; a recording runs none of its callees' replays and watches none of its
  // loops, so it is not tried again.
  void ran_too_long(uint32_t pc) { at(pc).failures = kMaxFailures; }
  void add(RecordedCall call);
  void clear() { functions_.clear(); }

 private:
  std::unordered_map<uint32_t, Function> functions_;
};

}  // namespace sim
