#include "emulator_impl.h"

#include <cstdio>
#include <stdexcept>

namespace sim {

// Calls into the image from tests, their arguments placed by the AAPCS (hard-float variant).

Arg Arg::f32(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return Arg(Kind::kFloat, bits);
}

Arg Arg::f64(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return Arg(Kind::kDouble, bits);
}

uint32_t Emulator::scratch_alloc(size_t bytes, size_t align) {
  Impl& m = *impl_;
  if (align == 0 || (align & (align - 1)) != 0) throw std::invalid_argument("scratch alignment must be a power of two");
  const uint64_t start = (uint64_t{m.scratch_next} + align - 1) & ~uint64_t{align - 1};
  if (start + bytes > m.scratch_end)
    throw std::length_error("scratch memory exhausted: " + std::to_string(bytes) + " bytes asked");
  m.scratch_next = static_cast<uint32_t>(start + bytes);
  std::vector<uint8_t> zeros(bytes, 0);
  if (bytes) write_bytes(static_cast<uint32_t>(start), zeros.data(), bytes);
  return static_cast<uint32_t>(start);
}

CallResult Emulator::call(std::string_view function, const std::vector<Arg>& args, Picos limit) {
  Impl& m = *impl_;
  CallResult result;
  const auto sym = image_.find(function);
  if (!sym) throw std::invalid_argument(image_.path() + ": no function " + std::string(function));
  if ((sym->value & 1u) == 0) throw std::invalid_argument(std::string(function) + " is not a Thumb function");
  if (fault_) {
    result.error = "the core has stopped on a fault: " + fault_->summary();
    return result;
  }
  if (!m.active.empty()) {
    result.error = "cannot call " + std::string(function) + " while " + exception_name(m.active.back().number) + " is active";
    return result;
  }

  // AAPCS (hard-float): words in r0-r3, 64-bit values in an even register pair; float and
  // double in the lowest free s or d registers, back-filling until one goes to the stack.
  std::array<uint32_t, 4> core{};
  unsigned ncrn = 0;
  std::array<uint32_t, 16> sregs{};
  std::array<bool, 16> used{};
  bool vfp_on_stack = false;
  std::vector<uint8_t> stack;
  auto push = [&](uint64_t bits, size_t n) {
    while (stack.size() % n) stack.push_back(0);
    for (size_t i = 0; i < n; ++i) stack.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  };
  for (const Arg& a : args) {
    switch (a.kind()) {
      case Arg::Kind::kWord:
        if (ncrn < 4) core[ncrn++] = static_cast<uint32_t>(a.bits());
        else push(a.bits(), 4);
        break;
      case Arg::Kind::kDoubleWord:
        if (ncrn % 2) ++ncrn;
        if (ncrn <= 2) {
          core[ncrn] = static_cast<uint32_t>(a.bits());
          core[ncrn + 1] = static_cast<uint32_t>(a.bits() >> 32);
          ncrn += 2;
        } else {
          ncrn = 4;
          push(a.bits(), 8);
        }
        break;
      case Arg::Kind::kFloat: {
        int slot = -1;
        for (int i = 0; i < 16 && !vfp_on_stack; ++i)
          if (!used[i]) {
            slot = i;
            break;
          }
        if (slot >= 0) {
          used[slot] = true;
          sregs[slot] = static_cast<uint32_t>(a.bits());
        } else {
          vfp_on_stack = true;
          push(a.bits(), 4);
        }
        break;
      }
      case Arg::Kind::kDouble: {
        int slot = -1;
        for (int i = 0; i < 16 && !vfp_on_stack; i += 2)
          if (!used[i] && !used[i + 1]) {
            slot = i;
            break;
          }
        if (slot >= 0) {
          used[slot] = used[slot + 1] = true;
          sregs[slot] = static_cast<uint32_t>(a.bits());
          sregs[slot + 1] = static_cast<uint32_t>(a.bits() >> 32);
        } else {
          vfp_on_stack = true;
          push(a.bits(), 8);
        }
        break;
      }
    }
  }

  uc_context_save(m.uc, m.saved);
  uint32_t sp = (m.reg(UC_ARM_REG_SP) - 64u) & ~7u;
  sp = (sp - static_cast<uint32_t>(stack.size())) & ~7u;
  if (!stack.empty() && !m.mem_write(sp, stack.data(), stack.size())) {
    result.error = "the stack pointer " + hex(sp) + " does not point into RAM";
    return result;
  }
  for (unsigned i = 0; i < 4; ++i) m.set_reg(UC_ARM_REG_R0 + static_cast<int>(i), core[i]);
  for (int i = 0; i < 16; ++i)
    if (used[i]) m.set_reg(UC_ARM_REG_S0 + i, sregs[i]);
  m.set_reg(UC_ARM_REG_SP, sp);
  m.set_reg(UC_ARM_REG_LR, kReturnTrap | 1u);
  m.set_reg(UC_ARM_REG_PC, sym->value);

  m.calling = true;
  m.returned = false;
  m.break_pc = kNoAddress;
  const Picos deadline = chip_.clock().now() + limit;
  RunResult run{StopReason::kTimeReached, 0};
  do {
    run = m.run(deadline);
  } while (run.reason == StopReason::kBreakpoint && !m.returned);
  m.calling = false;

  if (m.returned) {
    result.ok = true;
    result.r0 = m.reg(UC_ARM_REG_R0);
    result.r1 = m.reg(UC_ARM_REG_R1);
    uint32_t s0 = m.reg(UC_ARM_REG_S0);
    std::memcpy(&result.s0, &s0, 4);
    uint64_t d0 = 0;
    uc_reg_read(m.uc, UC_ARM_REG_D0, &d0);
    std::memcpy(&result.d0, &d0, 8);
  } else if (run.reason == StopReason::kFault) {
    result.error = fault_->summary();
  } else if (run.reason == StopReason::kTimeReached) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f ms", to_ms(limit));
    result.error = std::string(function) + " did not return within " + buf + " of virtual time";
  } else {
    result.error = std::string(function) + " was stopped before it returned";
  }
  if (!fault_) {
    // Back to the caller's state; an exception the callee was in is abandoned with it.
    m.abandon_exceptions();
    uc_context_restore(m.uc, m.saved);
    m.last_pc = kNoAddress;
    m.pending_fallthrough = kNoAddress;
  }
  return result;
}

}  // namespace sim
