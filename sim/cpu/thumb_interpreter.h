// A small exact interpreter of the Thumb-2 integer instructions that polling and counting loops
// are made of (loads and stores, moves, arithmetic and logic with their flags, shifts, compares,
// branches, calls and returns). The emulator runs passes of such a loop with it between two
// events, where executing them one by one in the engine would give the same result much more
// slowly. Anything it does not know (IT blocks, floating point, system instructions, writes to
// PC by data processing) is reported, never guessed.
#pragma once

#include <cstdint>

namespace sim::thumb {

struct Core {
  uint32_t r[16] = {};  // r[15]: the address of the next instruction
  bool n = false, z = false, c = false, v = false;
};

// The memory a pass may touch; false refuses the access (and ends the pass).
class Memory {
 public:
  virtual ~Memory() = default;
  virtual bool load(uint32_t address, unsigned size, uint32_t* value) = 0;
  virtual bool store(uint32_t address, unsigned size, uint32_t value) = 0;
  // Two halfwords of code at `address`, or false.
  virtual bool fetch(uint32_t address, uint16_t* hw1, uint16_t* hw2) = 0;
};

enum class Step { kDone, kUnsupported, kRefused };

// Executes the instruction at core.r[15].
Step step(Core& core, Memory& memory);
// The same, for the instruction whose halfwords the caller has fetched already.
Step execute(Core& core, Memory& memory, uint16_t hw1, uint16_t hw2);

}  // namespace sim::thumb
