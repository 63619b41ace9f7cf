#include "execute.h"

#include "semantics.h"

namespace sim::thumb {

using semantics::execute_one;

Step execute(Core& c, Memory& mem, const Decoded& d) { return execute_one(c, mem, d); }

size_t execute_block(Core& core, Memory& memory, const Decoded* instructions, size_t count, Step* stopped) {
  for (size_t i = 0; i < count; ++i) {
    const Step step = execute_one(core, memory, instructions[i]);
    if (step != Step::kDone) {
      *stopped = step;
      return i;
    }
  }
  *stopped = Step::kDone;
  return count;
}

size_t execute_trace(Core& core, Memory& memory, const Decoded* instructions, const uint32_t* addresses, size_t count,
                     Step* stopped) {
  *stopped = Step::kDone;
  for (size_t i = 0; i < count; ++i) {
    if (core.r[15] != addresses[i]) return i;
    const Step step = execute_one(core, memory, instructions[i]);
    if (step != Step::kDone) {
      *stopped = step;
      return i;
    }
  }
  return count;
}

}  // namespace sim::thumb
