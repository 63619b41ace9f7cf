// Counting loops: how many passes ahead are sure to take the same path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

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
// `words`: every word of RAM the pass stores (a counter kept in memory), with its move.
CountedPass counted_pass(Core& core, Memory& memory, const Decoded* instructions, const uint32_t* addresses,
                         size_t count, const std::array<uint32_t, 15>& stride, const std::vector<MovingWord>& words);


}  // namespace sim::thumb
