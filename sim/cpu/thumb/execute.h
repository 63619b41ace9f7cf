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

#include <cstddef>
#include <cstdint>

#include "core.h"
#include "decode.h"

namespace sim::thumb {

// Executes a decoded instruction at core.r[15].
Step execute(Core& core, Memory& memory, const Decoded& instruction);
// Executes `count` decoded instructions in a row (a block: straight-line code, a branch only
// last); returns how many completed, with the step of the one that did not in `stopped`.
size_t execute_block(Core& core, Memory& memory, const Decoded* instructions, size_t count, Step* stopped);
// The same for instructions that were seen at `addresses` (a loop pass through several blocks):
// it also stops, kDone, where the flow leaves them.
size_t execute_trace(Core& core, Memory& memory, const Decoded* instructions, const uint32_t* addresses, size_t count,
                     Step* stopped);

}  // namespace sim::thumb
