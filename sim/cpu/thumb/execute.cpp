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

// ITSTATE after an instruction of the IT block (ARMv7-M ITAdvance).
constexpr uint8_t it_advance(uint8_t it) { return (it & 7u) == 0 ? 0 : static_cast<uint8_t>((it & 0xE0u) | ((it << 1) & 0x1Fu)); }

// Inside an IT block: a conditional branch, CBZ or another IT is not allowed there (the engine's).
constexpr bool allowed_in_it(Op op) { return op != Op::kIt && op != Op::kBranchCond && op != Op::kCbz && op != Op::kUnsupported; }

// An instruction of kind 0 inside an IT block: its shape and the rules read from its fields.
Step run_general_in_it(Core& c, Memory& mem, const Decoded& d) {
  if (!allowed_in_it(d.op)) return Step::kUnsupported;
  const uint8_t it = c.itstate;
  Step step = Step::kDone;
  if (!condition_holds(c, it >> 4)) {
    c.r[15] += d.length;
  } else if (semantics::sets_flags_outside_it_only(d)) {
    const bool n = c.n, z = c.z, carry = c.c, v = c.v;
    step = semantics::execute_plain(c, mem, d, shape_of(d));
    c.n = n, c.z = z, c.c = carry, c.v = v;
  } else {
    step = semantics::execute_plain(c, mem, d, shape_of(d));
  }
  if (step == Step::kDone) c.itstate = it_advance(it);
  return step;
}

// The handler of one kind inside an IT block: it runs only if the block's condition holds, and
// a 16-bit form that sets the flags outside IT blocks leaves them alone; ITSTATE then moves on.
template <unsigned kKind>
Step run_kind_in_it(Core& c, Memory& mem, const Decoded& d) {
  if constexpr (kKind == kinds::kGeneral) {
    return run_general_in_it(c, mem, d);
  } else {
    static constexpr Shape kShape = shape_of_kind(kKind);
    if constexpr (!allowed_in_it(kShape.op)) {
      return Step::kUnsupported;
    } else {
      const uint8_t it = c.itstate;
      if (!condition_holds(c, it >> 4)) {
        c.r[15] += d.length;
        c.itstate = it_advance(it);
        return Step::kDone;
      }
      static constexpr bool kKeepsFlags = [] {
        Decoded shaped;
        shaped.op = kShape.op, shaped.sub = kShape.sub;
        return semantics::sets_flags_outside_it_only(shaped);
      }();
      Step step;
      if constexpr (kKeepsFlags) {
        const bool n = c.n, z = c.z, carry = c.c, v = c.v;
        step = semantics::execute_plain(c, mem, d, kShape);
        c.n = n, c.z = z, c.c = carry, c.v = v;
      } else {
        step = semantics::execute_plain(c, mem, d, kShape);
      }
      if (step == Step::kDone) c.itstate = it_advance(it);
      return step;
    }
  }
}

template <unsigned... kKinds>
constexpr std::array<Handler, sizeof...(kKinds)> handler_table(std::integer_sequence<unsigned, kKinds...>) {
  return {&run_kind<kKinds>...};
}
template <unsigned... kKinds>
constexpr std::array<Handler, sizeof...(kKinds)> in_it_table(std::integer_sequence<unsigned, kKinds...>) {
  return {&run_kind_in_it<kKinds>...};
}

}  // namespace

constinit const std::array<Handler, kinds::kCount> kHandlers = handler_table(std::make_integer_sequence<unsigned, kinds::kCount>{});
constinit const std::array<Handler, kinds::kCount> kInItHandlers = in_it_table(std::make_integer_sequence<unsigned, kinds::kCount>{});

}  // namespace sim::thumb::dispatch
