// What the pass runner keeps of a loop from one visit to the next: the instructions of its pass,
// decoded once. A loop of a wait or a delay is visited again after every event (each tick, each
// bus byte); its pass is the same each time, so only the first visit walks and decodes it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "../thumb/decode.h"

namespace sim {

// The instructions of a loop's pass in the order they ran, where each was, and what the
// counting analysis can make of them; made for the pass the loop watch saw (its head, path,
// instructions and cycles), and used again only for that same pass.
struct PassPlan {
  static constexpr uint32_t kNone = 1u;  // an odd address: no plan
  uint32_t head = kNone;
  uint64_t path = 0, instructions = 0, cycles = 0;
  std::vector<thumb::Decoded> trace;
  std::vector<uint32_t> pcs;
  bool may_count = false;  // thumb::may_count() of the trace

  bool made_for(uint32_t at, uint64_t pass_path, uint64_t pass_instructions, uint64_t pass_cycles) const {
    return head == at && path == pass_path && instructions == pass_instructions && cycles == pass_cycles;
  }
};

// Plans of the loops in flash, direct-mapped by their head. Code in flash changes only when it
// is patched between runs (clear()). Code in SRAM could change under the loop by any store, so
// a pass that runs there is decoded afresh at every visit and never kept.
class PassPlans {
 public:
  static constexpr size_t kSlots = 64;
  static_assert((kSlots & (kSlots - 1)) == 0, "the index is a mask");

  // The plan made for this pass, or null.
  PassPlan* find(uint32_t head, uint64_t path, uint64_t instructions, uint64_t cycles) {
    PassPlan& plan = slot(head);
    return plan.made_for(head, path, instructions, cycles) ? &plan : nullptr;
  }
  // Where a plan for a loop at `head` is made (its buffers kept from the plan it replaces).
  PassPlan& slot(uint32_t head) { return plans_[(head >> 1) & (kSlots - 1)]; }
  void clear() {
    for (PassPlan& plan : plans_) plan.head = PassPlan::kNone;
  }

 private:
  std::array<PassPlan, kSlots> plans_{};
};

}  // namespace sim
