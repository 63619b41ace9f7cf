// Ticks inside an idle wait, done k at a time: what the emulator keeps of the tick periods it
// has seen (tick_in_wait.cpp). A period runs from one tick's return to the wait's head to the
// next one's: the wait's passes, the entry, the handler, the return.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "block_cache.h"
#include "cpu_facts.h"
#include "store_log.h"
#include "thumb/counted_pass.h"
#include "thumb/register_use.h"

namespace sim::cpu {

// The core's account and the clock at a tick's return to the wait's head, before the head's
// block begins: two of them a SysTick period apart, alike in everything but the counts, are the
// evidence that the period repeats.
struct TickPoint {
  bool valid = false;
  uint32_t head = kNoAddress;  // where the handler returned: the wait's head
  uint64_t handler_path = 0;   // the handler's blocks and refills
  uint64_t core_cycle = 0;     // the clock's cycles and those owed to it
  uint64_t owed = 0;
  uint64_t wrap_cycle = 0;     // SysTick's next wrap
  uint64_t wraps = 0;
  uint64_t watch = 0;          // the loop watch's standing toward the wait (LoopWatch::standing)
  // The clock's time, and the first time an event besides SysTick's wrap may reach the core
  // (Clock::horizon_besides: the wait and the handler read RAM only; the events before it
  // change no block the core reads and run as the clock passes them).
  uint64_t now = 0, other_event = 0;
  // The counts a period moves.
  uint64_t instructions = 0, skipped = 0, interpreted = 0, replayed = 0, exceptions = 0, accesses = 0;
};

// The registers (r0-r14, a bit each) that instructions run in a row, in order, read before they
// write them: from two cores alike in those, in the flags and in ITSTATE, the same instructions
// over the same memory go alike and leave alike every register they write (the others as they
// were). Unsure, all of them, after an IT, whose block's writes only may happen.
struct ReadFirst {
  static constexpr uint16_t kAll = 0x7FFF;
  uint16_t registers = 0;
  uint16_t written = 0;
  uint8_t flags = 0;          // the flags read before written
  uint8_t flags_written = 0;
  void add(const thumb::Decoded& d) {
    if (d.op == thumb::Op::kIt) written = 0, registers = kAll, flags = thumb::kAllFlags;
    const thumb::RegisterUse use = thumb::register_use(d);
    registers |= (use.reads | use.stored) & ~written & kAll;
    written |= use.writes;
    flags |= use.flags_read & ~flags_written;
    flags_written |= use.flags_written;
  }
  // Whatever the registers hold, a second run leaves everything as the first did: nothing it
  // reads first (a register or a flag) is written. (A run that stores nothing.)
  bool repeats() const { return (registers & written) == 0 && flags == 0; }
};

struct TickBatch {
  // The latest ticks' returns, the latest first. Where in the wait's pass the tick comes moves
  // with the period and the handler's cost modulo the pass's cycles, so a period may repeat only
  // every second or third one: the unit is then that many periods.
  static constexpr size_t kMaxUnit = 3;
  std::array<TickPoint, kMaxUnit> last{};
  // The handler's blocks as the latest tick ran them, each with its refill.
  std::vector<std::pair<const CachedBlock*, bool>> handler;
  // The wait's pass, block by block from its head, as the first period run here went through it.
  std::vector<const CachedBlock*> wait;
  uint16_t wait_reads_first = ReadFirst::kAll;  // of the wait's pass, once recorded
  bool wait_repeats = false;                    // ReadFirst::repeats() of the wait's pass
  // What a unit of the wait moves: the registers, and every word of RAM it stores (a byte or
  // halfword too), each by how much; the evidence a unit is followed on (thumb::PassFollower)
  // for jumping the units after it. Kept from the latest batch whose jump they made, for the
  // wait's next batch (the same head, handler path and unit): one for each head a batch may
  // start at (where in the wait's pass the tick comes).
  struct Moves {
    uint32_t head = kNoAddress;
    uint64_t handler_path = 0;
    uint64_t unit = 0;
    std::array<uint32_t, 15> stride{};
    std::vector<thumb::MovingWord> words;
  };
  std::array<Moves, kMaxUnit> learned{};
  size_t next_learned = 0;  // the one to replace by a new head's
  std::vector<thumb::MovingWord> moved;  // scratch: the words the unit just run moved
  // SysTick's wraps at the start of the period a batch last found going otherwise: a batch
  // from there would only find it again.
  uint64_t fails_at = ~uint64_t{0};
  StoreLog stores;  // the stores of the unit being run here, for undoing
};

}  // namespace sim::cpu
