// The core's registers while the interpreter runs blocks in the engine's stead: r0-r15 and the
// flags are the interpreter's own; the other xPSR bits and the masks stay as they were at
// hand-in, since only the engine's own instructions (CPS, MSR) change them.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "../cpu_facts.h"
#include "../thumb/core.h"

namespace sim::cpu {

class HandIn {
 public:
  bool active() const { return core_ != nullptr; }
  thumb::Core* core() const { return core_; }
  // The interpreter takes the core over with `xpsr` and the masks (PRIMASK, BASEPRI, FAULTMASK).
  void begin(thumb::Core& core, uint32_t xpsr, const std::array<uint32_t, 3>& masks) {
    core_ = &core;
    xpsr_rest_ = xpsr & 0x0FFFFFFFu;
    masks_ = masks;
  }
  void end() { core_ = nullptr; }

  // A register as the interpreter holds it; false for one the engine keeps.
  bool read(int id, uint32_t* value) const {
    if (const int n = index(id); n >= 0) return *value = core_->r[n], true;
    if (id == UC_ARM_REG_XPSR) return *value = xpsr_rest_ | thumb::apsr_flags(*core_), true;
    if (id == UC_ARM_REG_PRIMASK) return *value = masks_[0], true;
    if (id == UC_ARM_REG_BASEPRI) return *value = masks_[1], true;
    if (id == UC_ARM_REG_FAULTMASK) return *value = masks_[2], true;
    return false;
  }
  // A register written into the interpreter's copy; false when the engine's must be written too.
  bool write(int id, uint32_t value) {
    if (const int n = index(id); n >= 0) {
      core_->r[n] = n == 15 ? value & ~1u : value;
      return true;
    }
    if (id == UC_ARM_REG_APSR_NZCV || id == UC_ARM_REG_APSR_NZCVQG) {
      thumb::set_apsr_flags(*core_, value);
      return id == UC_ARM_REG_APSR_NZCV;  // Q and GE go to the engine as well
    }
    return false;
  }
  // The registers kLoopState lists, in one copy.
  std::array<uint32_t, kLoopState.size()> loop_state() const {
    static_assert(kLoopState[0] == UC_ARM_REG_R0 && kLoopState[12] == UC_ARM_REG_R12 && kLoopState[13] == UC_ARM_REG_SP &&
                  kLoopState[14] == UC_ARM_REG_LR && kLoopState[15] == UC_ARM_REG_XPSR &&
                  kLoopState[16] == UC_ARM_REG_PRIMASK && kLoopState[17] == UC_ARM_REG_BASEPRI);
    std::array<uint32_t, kLoopState.size()> state{};
    std::copy(core_->r, core_->r + 15, state.begin());
    state[15] = xpsr_rest_ | thumb::apsr_flags(*core_);
    state[16] = masks_[0];
    state[17] = masks_[1];
    return state;
  }

  uint32_t leave_to_engine = kNoAddress;  // where the interpreter met what only the engine does

 private:
  static int index(int id) {
    if (id >= UC_ARM_REG_R0 && id <= UC_ARM_REG_R12) return id - UC_ARM_REG_R0;
    if (id == UC_ARM_REG_SP) return 13;
    if (id == UC_ARM_REG_LR) return 14;
    if (id == UC_ARM_REG_PC) return 15;
    return -1;
  }

  thumb::Core* core_ = nullptr;
  uint32_t xpsr_rest_ = 0;  // the xPSR bits other than the flags, as at hand-in
  std::array<uint32_t, 3> masks_{};  // PRIMASK, BASEPRI, FAULTMASK, as at hand-in
};

}  // namespace sim::cpu
