// The core's registers, wherever they are now: the engine's, or the interpreter's while it runs
// blocks in the engine's stead (fast_forward/hand_in.h), which reg() and set_reg() ask first.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>

#include "cpu_facts.h"
#include "fast_forward/hand_in.h"

namespace sim::cpu {

// r0-r12, SP, LR and one register more: what passes between the engine and the interpreter.
constexpr std::array<int, 16> core_registers_and(int last) {
  return {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
          UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
          UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, last};
}

class CoreRegisters {
 public:
  void attach(uc_engine* engine) { engine_ = engine; }

  uint32_t reg(int id) {
    if (hand_in.active()) {
      uint32_t v = 0;
      if (hand_in.read(id, &v)) return v;
    }
    uint32_t v = 0;
    uc_reg_read(engine_, id, &v);
    return v;
  }
  void set_reg(int id, uint32_t v) {
    if (hand_in.active() && hand_in.write(id, v)) return;
    uc_reg_write(engine_, id, &v);
  }
  // r0-r15 by number.
  uint32_t core_reg(int n) {
    static constexpr int kIds[16] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                     UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                     UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                     UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};
    return reg(kIds[n & 15]);
  }
  // The registers kLoopState lists: the interpreter's while it runs (as reg() gives them, in one
  // copy), else the engine's, in one batch.
  std::array<uint32_t, kLoopState.size()> loop_state() {
    if (hand_in.active()) return hand_in.loop_state();
    std::array<uint32_t, kLoopState.size()> state{};
    std::array<void*, kLoopState.size()> ptrs{};
    for (size_t i = 0; i < state.size(); ++i) ptrs[i] = &state[i];
    uc_reg_read_batch(engine_, const_cast<int*>(kLoopState.data()), ptrs.data(), static_cast<int>(kLoopState.size()));
    return state;
  }
  // What passes between the engine and the interpreter, in one batch each way: r0-r12, SP, LR
  // and xPSR from the engine at hand-in; r0-r12, SP, LR and the flags back at hand-back.
  std::array<uint32_t, 16> engine_core_and_xpsr() {
    static constexpr std::array<int, 16> kIds = core_registers_and(UC_ARM_REG_XPSR);
    std::array<uint32_t, 16> values{};
    std::array<void*, 16> ptrs{};
    for (size_t i = 0; i < values.size(); ++i) ptrs[i] = &values[i];
    uc_reg_read_batch(engine_, const_cast<int*>(kIds.data()), ptrs.data(), static_cast<int>(kIds.size()));
    return values;
  }
  void set_engine_core_and_flags(const std::array<uint32_t, 16>& values) {
    static constexpr std::array<int, 16> kIds = core_registers_and(UC_ARM_REG_APSR_NZCV);
    std::array<void*, 16> ptrs{};
    for (size_t i = 0; i < values.size(); ++i) ptrs[i] = const_cast<uint32_t*>(&values[i]);
    uc_reg_write_batch(engine_, const_cast<int*>(kIds.data()), ptrs.data(), static_cast<int>(kIds.size()));
  }

  HandIn hand_in;

 private:
  uc_engine* engine_ = nullptr;
};

}  // namespace sim::cpu
