#include "execute.h"

#include <utility>

#include "semantics.h"

namespace sim::thumb::dispatch {

namespace {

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

}  // namespace

constinit const std::array<Handler, kinds::kCount> kHandlers = handler_table(std::make_integer_sequence<unsigned, kinds::kCount>{});

Step in_it_block(Core& c, Memory& mem, const Decoded& d) { return semantics::execute_one(c, mem, d); }

}  // namespace sim::thumb::dispatch
