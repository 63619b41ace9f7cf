#include "execute.h"

#include <utility>

#include "semantics.h"

namespace sim::thumb::dispatch {

namespace {

// The handler of one kind: the instruction's semantics with its shape's choices made here.
template <unsigned kKind>
Step run_kind(Core& c, Memory& mem, const Decoded& d) {
  if constexpr (kKind == kinds::kGeneral) {
    const Step s = semantics::execute_plain(c, mem, d, shape_of(d));
    return s == Step::kDone && d.op == Op::kIt ? kItBegun : s;
  } else if constexpr (kKind == kinds::kByOp + static_cast<unsigned>(Op::kIt)) {
    semantics::execute_plain(c, mem, d, shape_of_kind(kKind));
    return kItBegun;
  } else {
    static constexpr Shape kShape = shape_of_kind(kKind);
    return semantics::execute_plain(c, mem, d, kShape);
  }
}

template <unsigned... kKinds>
constexpr std::array<Handler, sizeof...(kKinds)> handler_table(std::integer_sequence<unsigned, kKinds...>) {
  return {&run_kind<kKinds>...};
}

}  // namespace

constinit const std::array<Handler, kinds::kCount> kHandlers = handler_table(std::make_integer_sequence<unsigned, kinds::kCount>{});

// Inside an IT block the instruction runs by its kind's handler if its condition holds; ITSTATE
// then moves on (ARMv7-M ITAdvance). A conditional branch, CBZ or another IT is not allowed there.
Step in_it_block(Core& c, Memory& mem, const Decoded& d) {
  if (d.op == Op::kIt || d.op == Op::kBranchCond || d.op == Op::kCbz || d.op == Op::kUnsupported)
    return Step::kUnsupported;
  const uint8_t it = c.itstate;
  Step step = Step::kDone;
  if (!condition_holds(c, it >> 4)) {
    c.r[15] += d.length;
  } else if (semantics::sets_flags_outside_it_only(d)) {
    const bool n = c.n, z = c.z, carry = c.c, v = c.v;
    step = kHandlers[d.kind](c, mem, d);
    c.n = n, c.z = z, c.c = carry, c.v = v;
  } else {
    step = kHandlers[d.kind](c, mem, d);
  }
  if (step == Step::kDone) c.itstate = (it & 7u) == 0 ? 0 : static_cast<uint8_t>((it & 0xE0u) | ((it << 1) & 0x1Fu));
  return step;
}

}  // namespace sim::thumb::dispatch
