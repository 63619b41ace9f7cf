// The core's state as the interpreter keeps it (r0-r15, the flags, ITSTATE), the memory it
// runs on, and how a step ends.
#pragma once

#include <array>
#include <cstdint>

namespace sim::thumb {

struct Core {
  uint32_t r[16] = {};  // r[15]: the address of the next instruction
  bool n = false, z = false, c = false, v = false;
  uint8_t itstate = 0;  // ITSTATE: condition and mask of the IT block in progress, 0 outside one
};

// The flags as APSR holds them (N, Z, C, V in bits 31 to 28), and back.
inline uint32_t apsr_flags(const Core& c) {
  return (uint32_t{c.n} << 31) | (uint32_t{c.z} << 30) | (uint32_t{c.c} << 29) | (uint32_t{c.v} << 28);
}
inline void set_apsr_flags(Core& c, uint32_t apsr) {
  c.n = apsr >> 31 & 1u, c.z = apsr >> 30 & 1u, c.c = apsr >> 29 & 1u, c.v = apsr >> 28 & 1u;
}

// Whether condition `cond` (a conditional branch's, or ITSTATE's top four bits) holds.
// (Always inlined: it is on the interpreter's path for every conditional instruction.)
[[gnu::always_inline]] inline bool condition_holds(const Core& c, unsigned cond) {
  switch (cond) {
    case 0: return c.z;
    case 1: return !c.z;
    case 2: return c.c;
    case 3: return !c.c;
    case 4: return c.n;
    case 5: return !c.n;
    case 6: return c.v;
    case 7: return !c.v;
    case 8: return c.c && !c.z;
    case 9: return !c.c || c.z;
    case 10: return c.n == c.v;
    case 11: return c.n != c.v;
    case 12: return !c.z && c.n == c.v;
    case 13: return c.z || c.n != c.v;
    default: return true;
  }
}

// The memory a pass may touch; false refuses the access (and ends the pass).
class Memory {
 public:
  virtual ~Memory() = default;
  virtual bool load(uint32_t address, unsigned size, uint32_t* value) = 0;
  virtual bool store(uint32_t address, unsigned size, uint32_t value) = 0;
  // `count` words from `address` up (a multiple store outside the store windows), as store()
  // takes them one by one, lowest first, up to the first it refuses; a memory that keeps its
  // stores may take the run at once.
  virtual bool store_words(uint32_t address, const uint32_t* words, unsigned count) {
    for (unsigned i = 0; i < count; ++i)
      if (!store(address + 4 * i, 4, words[i])) return false;
    return true;
  }

  // Memory that loads may read directly, without a call, because reading it has no effect
  // (RAM, flash); load() is asked only outside these.
  struct Window {
    uint32_t base = 0;
    uint32_t size = 0;
    const uint8_t* bytes = nullptr;
  };
  std::array<Window, 4> windows{};
  // RAM that stores may write directly, without a call, because nothing is to see them there;
  // store() is asked only outside these.
  struct WritableWindow {
    uint32_t base = 0;
    uint32_t size = 0;
    uint8_t* bytes = nullptr;
  };
  std::array<WritableWindow, 2> store_windows{};
};

enum class Step { kDone, kUnsupported, kRefused };

}  // namespace sim::thumb
