// Counting loops: how many passes ahead are sure to take the same path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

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
// A word of RAM the pass stores, and how much the pass before moved it.
struct MovingWord {
  uint32_t address;
  uint32_t stride;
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
      if (word[i].address != other.word[i].address || word[i].stride != other.word[i].stride) return false;
    return true;
  }
};
// `words`: every word of RAM the pass stores (a counter kept in memory), with its move.
CountedPass counted_pass(Core& core, Memory& memory, const Decoded* instructions, const uint32_t* addresses,
                         size_t count, const std::array<uint32_t, 15>& stride, const MovingWords& words);

// Whether a pass through these instructions could ever be counted: false when one of them is of
// a kind the analysis never follows (a store other than to a fixed word, a multiple transfer,
// IT, SP arithmetic, ...), whatever the registers hold. Worked out once for a loop's pass.
bool may_count(const Decoded* instructions, size_t count);


}  // namespace sim::thumb
