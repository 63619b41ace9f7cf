// Counting loops: how many passes ahead are sure to take the same path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "core.h"
#include "decode.h"

namespace sim::thumb {

// A counting loop: a pass that reads only what reads the same every pass and moves each
// register, and each word of RAM it stores, by the same amount every pass (`stride`, r0-r14,
// and `words`: the change the pass before made). counted_pass() runs such a pass, at `addresses` as execute_trace() does, and
// works out from what each instruction does with the moving registers how many passes from this
// one on are sure to take the same path: the flags its conditional branches test come from
// adding or subtracting a constant to a register moving by one, so the pass where one of them
// changes is a matter of arithmetic. `same_path_passes` is 0 when the pass is not of that kind
// (it has still been run, exactly).
struct CountedPass {
  size_t executed = 0;
  Step stopped = Step::kDone;
  uint64_t same_path_passes = 0;
};
// A word of RAM the pass stores, and how much the pass before moved it (a byte or a halfword
// where `size` says so: stored with the same value every pass).
struct MovingWord {
  uint32_t address;
  uint32_t stride;
  uint8_t size = 4;
};
// The words of RAM a pass stores, in the order first stored. A counting loop keeps a counter or
// two in memory; a pass that stores more words than this is not taken for one.
struct MovingWords {
  static constexpr size_t kMax = 16;
  std::array<MovingWord, kMax> word{};
  size_t count = 0;

  const MovingWord* begin() const { return word.data(); }
  const MovingWord* end() const { return word.data() + count; }
  bool contains(uint32_t address) const {
    for (const MovingWord& w : *this)
      if (w.address == address) return true;
    return false;
  }
  // False when full.
  bool add(MovingWord w) {
    if (count == kMax) return false;
    word[count++] = w;
    return true;
  }
  bool operator==(const MovingWords& other) const {
    if (count != other.count) return false;
    for (size_t i = 0; i < count; ++i)
      if (word[i].address != other.word[i].address || word[i].stride != other.word[i].stride ||
          word[i].size != other.word[i].size)
        return false;
    return true;
  }
};
// `words`: every word of RAM the pass stores (a counter kept in memory), with its move.
CountedPass counted_pass(Core& core, Memory& memory, const Decoded* instructions, const uint32_t* addresses,
                         size_t count, const std::array<uint32_t, 15>& stride, const MovingWords& words);

// What a pass may go through beyond a counting loop's: a pass that holds an exception (a tick
// inside a wait: the entry, the handler, the return) saves and restores registers on a stack
// that is the same every pass, and moves the tick's count by the number of ticks in it.
struct Following {
  // PUSH, POP and SP adjustments on a fixed SP; bytes and halfwords stored with a fixed value;
  // exception entries and returns (enter(), leave()); and conditions on values moving by any
  // step below 2^31 a pass, not by one only.
  bool periods = false;
};

// The analysis counted_pass() makes, one step at a time, for a pass that is not a list of
// instructions only: each step() runs its instruction exactly (as execute() does) and follows
// what it does to the moving registers and words; enter() and leave() follow an exception's
// entry and return, which the caller makes. same_path_passes() at the end of the pass.
class PassFollower {
 public:
  static constexpr size_t kMaxWords = 48;
  // `words`: every word the pass stores, with its move in the pass before (at most kMaxWords;
  // held by the caller while the follower is in use).
  PassFollower(const std::array<uint32_t, 15>& stride, const MovingWord* words, size_t count, Following following);
  Step step(Core& core, Memory& memory, const Decoded& d);
  // An entry that stacks the frame (r0-r3, r12, LR, the return address, the xPSR with the flags)
  // at `frame_sp` (exception_frame.h), then sets SP to it and LR to EXC_RETURN: before the core
  // changes. The return address is the same every pass (where the pass's tick comes).
  void enter(uint32_t frame_sp);
  // A return that unstacks the frame at core.r[13]: before core changes.
  void leave(const Core& core);
  // From this pass on, how many are sure to take its path (0: not a pass of that kind).
  uint64_t same_path_passes() const;

  // The flags as the pass has set them (public for the helpers in counted_pass.cpp).
  struct Source {
    enum class Kind : uint8_t { kFixed, kAdd, kSub, kSubFrom, kUnknown } kind = Kind::kFixed;
    bool up = false;    // x moves up, else down
    uint32_t step = 1;  // by this much a pass
    uint32_t x = 0, y = 0, r = 0;
  };
  struct Flags {
    bool nz_set = false, c_set = false, v_set = false;
    Source nz, c, v;
    bool v_fixed = true;
  };

 private:
  friend CountedPass counted_pass(Core& core, Memory& memory, const Decoded* instructions, const uint32_t* addresses,
                                  size_t count, const std::array<uint32_t, 15>& stride, const MovingWords& words);
  inline Step step_here(Core& core, Memory& memory, const Decoded& d);  // step(), inlined into counted_pass()
  uint32_t step_of(unsigned reg) const;
  bool moves(unsigned reg) const { return reg != 15 && s_[reg] != 0; }
  // The index of the word stored at `address` with `size`; kMaxWords when none.
  size_t word_at(uint32_t address, unsigned size) const;
  bool touches_a_word(uint32_t address, unsigned size) const;
  void load(uint32_t address, unsigned size, unsigned rd);
  void store(uint32_t address, unsigned size, uint32_t stride);
  void arithmetic_flags(Source::Kind kind, unsigned a_reg, uint32_t a, unsigned b_reg, uint32_t b, uint32_t r);
  void fixed_inputs(std::initializer_list<unsigned> regs, bool reads_carry);
  void follow(const Core& in, const Decoded& d);

  Following following_;
  std::array<uint32_t, 15> stride_;
  std::array<uint32_t, 16> s_{};  // each register's move per pass, here in the pass
  const MovingWord* words_ = nullptr;
  size_t word_count_ = 0;
  // Each word's move as the pass has left it so far (the first word_count_ of them).
  std::array<uint32_t, kMaxWords> stride_now_;
  Flags flags_;
  bool countable_ = true;
  uint64_t same_ = ~uint64_t{0};
};

// Whether a pass through these instructions could ever be counted: false when one of them is of
// a kind the analysis never follows (a store other than to a fixed word, a multiple transfer,
// IT, SP arithmetic, ...), whatever the registers hold. Worked out once for a loop's pass.
bool may_count(const Decoded* instructions, size_t count);


}  // namespace sim::thumb
