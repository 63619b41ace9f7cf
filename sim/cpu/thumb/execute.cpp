#include "execute.h"

#include <array>
#include <utility>

#include "semantics.h"

namespace sim::thumb {

using semantics::execute_one;

namespace {

using Handler = Step (*)(Core&, Memory&, const Decoded&);

// The handler of one kind: the instruction's semantics with its shape's choices made here.
template <unsigned kKind>
Step run_kind(Core& c, Memory& mem, const Decoded& d) {
  if constexpr (kKind == kinds::kGeneral) {
    return semantics::execute_plain(c, mem, d, shape_of(d));
  } else {
    static constexpr Shape kShape = shape_of_kind(kKind);
    return semantics::execute_plain(c, mem, d, kShape);
  }
}

template <unsigned... kKinds>
constexpr std::array<Handler, sizeof...(kKinds)> handler_table(std::integer_sequence<unsigned, kKinds...>) {
  return {&run_kind<kKinds>...};
}
constexpr auto kHandlers = handler_table(std::make_integer_sequence<unsigned, kinds::kCount>{});

// One instruction: outside an IT block by the handler of its kind; inside one, where it runs
// only if its condition holds, the general way.
[[gnu::always_inline]] inline Step step(Core& c, Memory& mem, const Decoded& d) {
  if (c.itstate == 0) return kHandlers[d.kind](c, mem, d);
  return execute_one(c, mem, d);
}

}  // namespace

Step execute(Core& c, Memory& mem, const Decoded& d) { return step(c, mem, d); }

size_t execute_block(Core& core, Memory& memory, const Decoded* instructions, size_t count, Step* stopped) {
  for (size_t i = 0; i < count; ++i) {
    const Step s = step(core, memory, instructions[i]);
    if (s != Step::kDone) {
      *stopped = s;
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
    const Step s = step(core, memory, instructions[i]);
    if (s != Step::kDone) {
      *stopped = s;
      return i;
    }
  }
  return count;
}

}  // namespace sim::thumb
