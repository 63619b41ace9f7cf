// A small exact interpreter of the Thumb-2 integer instructions that polling and counting loops
// are made of (loads and stores, moves, arithmetic and logic with their flags, shifts, compares,
// branches, calls and returns). The emulator runs passes of such a loop with it between two
// events, where executing them one by one in the engine would give the same result much more
// slowly. Anything it does not know (floating point, system instructions, writes to PC by data
// processing) is reported, never guessed.
//
// An instruction is decoded once (decode.h) and can then be executed any number of times: a
// loop's passes run through the same instructions again and again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core.h"
#include "decode.h"
#include "shape.h"

namespace sim::thumb {

namespace dispatch {

// The handler of each instruction kind (shape.h), outside an IT block; execute.cpp makes them.
using Handler = Step (*)(Core&, Memory&, const Decoded&);
extern const std::array<Handler, kinds::kCount> kHandlers;
// What an IT's handler returns: done, and the instructions after it are inside its block. (So
// the loops below ask ITSTATE only after an IT, not at every instruction; never returned from
// the functions here.)
inline constexpr Step kItBegun = static_cast<Step>(3);
// The handler of each kind inside an IT block: the instruction runs only if its condition holds.
extern const std::array<Handler, kinds::kCount> kInItHandlers;

// (Inlined into the loops below and theirs: one call per instruction, to its handler.)
[[gnu::always_inline]] inline Step step(Core& core, Memory& memory, const Decoded& instruction) {
  if (core.itstate == 0) {
    const Step s = kHandlers[instruction.kind](core, memory, instruction);
    return s == kItBegun ? Step::kDone : s;
  }
  return kInItHandlers[instruction.kind](core, memory, instruction);
}

}  // namespace dispatch

// Executes a decoded instruction at core.r[15].
inline Step execute(Core& core, Memory& memory, const Decoded& instruction) {
  return dispatch::step(core, memory, instruction);
}

// Executes `count` decoded instructions in a row (a block: straight-line code, a branch only
// last); returns how many completed, with the step of the one that did not in `stopped`.
inline size_t execute_block(Core& core, Memory& memory, const Decoded* instructions, size_t count, Step* stopped) {
  size_t i = 0;
  while (i < count) {
    Step s = Step::kDone;
    if (core.itstate != 0) {
      s = dispatch::kInItHandlers[instructions[i].kind](core, memory, instructions[i]);
    } else {
      // Outside IT blocks each instruction is one call, up to the next IT or the end.
      while ((s = dispatch::kHandlers[instructions[i].kind](core, memory, instructions[i])) == Step::kDone)
        if (++i == count) break;
      if (i == count) break;
      if (s == dispatch::kItBegun) s = Step::kDone;
    }
    if (s != Step::kDone) {
      *stopped = s;
      return i;
    }
    ++i;
  }
  *stopped = Step::kDone;
  return count;
}

// The same for instructions that were seen at `addresses` (a loop pass through several blocks):
// it also stops, kDone, where the flow leaves them.
inline size_t execute_trace(Core& core, Memory& memory, const Decoded* instructions, const uint32_t* addresses,
                            size_t count, Step* stopped) {
  *stopped = Step::kDone;
  for (size_t i = 0; i < count; ++i) {
    if (core.r[15] != addresses[i]) return i;
    const Step s = dispatch::step(core, memory, instructions[i]);
    if (s != Step::kDone) {
      *stopped = s;
      return i;
    }
  }
  return count;
}

}  // namespace sim::thumb
