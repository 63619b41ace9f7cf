// The rules of exception entry and return on the ARMv7-M core (ARMv7-M ARM B1.5.6 to B1.5.8),
// as pure functions of register values: the basic frame and where it is stacked, the padding
// bit, the EXC_RETURN value, what a return takes back. Every path that takes an exception works
// from these: the engine's (exceptions.cpp) and the interpreter's (fast_forward/tick_in_wait.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "cpu_facts.h"

namespace sim {
namespace cpu {

constexpr uint32_t kFramePadBit = 1u << 9;  // xPSR bit 9 in a frame: 4 bytes of padding above it
constexpr uint32_t kFrameBytes = 32;
// What a return restores of the stacked xPSR: the flags, Q and GE (APSR); the exception number.
constexpr uint32_t kUnstackedApsr = 0xF80F0000u, kUnstackedIpsr = 0x1FFu;

// The eight words an entry stacks, lowest address first: r0-r3, r12, LR, the return address,
// xPSR; and where they go.
struct ExceptionFrame {
  std::array<uint32_t, 8> words{};
  uint32_t sp = 0;
};

// The frame of an entry from code with these registers: 8-byte aligned below SP, xPSR bit 9
// telling whether a padding word was left, the Thumb bit set.
constexpr ExceptionFrame entry_frame(const std::array<uint32_t, 4>& r0_r3, uint32_t r12, uint32_t lr,
                                     uint32_t return_pc, uint32_t xpsr, uint32_t sp) {
  ExceptionFrame f;
  for (size_t i = 0; i < 4; ++i) f.words[i] = r0_r3[i];
  f.words[4] = r12;
  f.words[5] = lr;
  f.words[6] = return_pc & ~1u;
  const bool pad = (sp & 4u) != 0;
  f.sp = (pad ? sp - 4 : sp) - kFrameBytes;
  f.words[7] = (xpsr & ~kFramePadBit) | (pad ? kFramePadBit : 0) | kThumbBit;
  return f;
}

// The EXC_RETURN an entry leaves in LR, and the one its return must use, with `active`
// exceptions active once it is taken: back to thread mode from the first, else to handler mode.
constexpr uint32_t exc_return_for(size_t active) { return active > 1 ? kExcReturnHandler : kExcReturnThread; }

// The SP after a return that unstacks the frame at `sp` with stacked xPSR `xpsr`.
constexpr uint32_t sp_after_return(uint32_t sp, uint32_t xpsr) {
  return sp + kFrameBytes + ((xpsr & kFramePadBit) ? 4 : 0);
}

// Whether a pending exception of `priority` is taken by code running at `execution_priority`
// (a lower value is more urgent; an equal one waits).
constexpr bool preempts(int priority, int execution_priority) { return priority < execution_priority; }

static_assert(entry_frame({1, 2, 3, 4}, 12, 14, 0x08000101u, 0x20000000u, 0x20001000u).sp == 0x20000FE0u);
static_assert(entry_frame({}, 0, 0, 0, 0, 0x20001004u).sp == 0x20000FE0u,
              "a word of padding keeps 8-byte alignment");
static_assert(entry_frame({}, 0, 0, 0, 0, 0x20001004u).words[7] == (kFramePadBit | kThumbBit));
static_assert(sp_after_return(0x20000FE0u, kFramePadBit) == 0x20001004u);

}  // namespace cpu
}  // namespace sim
