// Every encoding the interpreter claims to know, against the engine: an encoding the engine
// takes as undefined must be handed back (the core faults on it), and one both run must leave
// the same registers, flags and memory. Swept over the whole 16-bit space and a seeded sample
// of the 32-bit one (QUILMOR_ENCODINGS=N second halfwords per first halfword for more).
#include "cpu/thumb/execute.h"

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace sim::thumb {
namespace {

constexpr uint32_t kCode = 0x08000000u, kCodeSize = 0x100000u;
constexpr uint32_t kRam = 0x20000000u, kRamSize = 0x4000u;
constexpr uint32_t kSlot = 16;  // bytes of code for one encoding: a possible IT, the encoding, `b .`
// QEMU's exception number for an undefined instruction, as Unicorn reports it.
constexpr uint32_t kExcpUdef = 1;

constexpr std::array<int, 16> kRegs = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                       UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                       UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                       UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};

std::string name(uint16_t hw1, uint16_t hw2) {
  std::ostringstream s;
  s << std::hex << hw1;
  if (length(hw1) == 4) s << ' ' << hw2;
  return s.str();
}

// The memory the interpreter sees: the engine's RAM, copied out before the step.
class RamMemory : public Memory {
 public:
  explicit RamMemory(std::vector<uint8_t>& ram) : ram_(ram) { windows[0] = {kRam, kRamSize, ram.data()}; }
  bool load(uint32_t, unsigned, uint32_t*) override { return false; }
  bool store(uint32_t a, unsigned size, uint32_t v) override {
    if (a < kRam || a - kRam > kRamSize - size) return false;
    std::memcpy(&ram_[a - kRam], &v, size);
    return true;
  }

 private:
  std::vector<uint8_t>& ram_;
};

// Unicorn as a Cortex-M4, one encoding at a time, each in a slot of its own.
class Engine {
 public:
  Engine() {
    uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_);
    uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4);
    uc_mem_map(uc_, kCode, kCodeSize, UC_PROT_ALL);
    uc_mem_map(uc_, kRam, kRamSize, UC_PROT_ALL);
    uc_hook h;
    uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), this, 1, 0);
    uc_hook_add(uc_, &h, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(on_invalid), this, 1, 0);
  }
  ~Engine() { uc_close(uc_); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Places `it` (0: none), then the encoding, then `b .`; returns the encoding's address.
  uint32_t place(uint16_t it, uint16_t hw1, uint16_t hw2) {
    const uint32_t at = kCode + (next_slot_++ % (kCodeSize / kSlot)) * kSlot;
    std::array<uint16_t, 8> code;
    code.fill(0xE7FEu);
    size_t n = 0;
    if (it != 0) code[n++] = it;
    code[n++] = hw1;
    if (length(hw1) == 4) code[n++] = hw2;
    uc_mem_write(uc_, at, code.data(), kSlot);
    uc_ctl_remove_cache(uc_, at, at + kSlot);
    return at + (it != 0 ? 2u : 0u);
  }
  // Runs from `start` for `count` instructions with `core`'s registers and flags and `ram`;
  // true if the engine raised an undefined-instruction exception.
  bool run(uint32_t start, size_t count, const Core& core, const std::vector<uint8_t>& ram) {
    for (int i = 0; i < 15; ++i) uc_reg_write(uc_, kRegs[i], &core.r[i]);
    const uint32_t apsr = apsr_flags(core);
    uc_reg_write(uc_, UC_ARM_REG_APSR_NZCV, &apsr);
    uc_mem_write(uc_, kRam, ram.data(), ram.size());
    undefined_ = false;
    interrupted_ = false;
    const uc_err err = uc_emu_start(uc_, start | 1u, 0, 0, count);
    return undefined_ || err == UC_ERR_INSN_INVALID;
  }
  bool interrupted() const { return interrupted_; }
  Core core() {
    Core c;
    for (int i = 0; i < 16; ++i) uc_reg_read(uc_, kRegs[i], &c.r[i]);
    c.r[15] &= ~1u;
    uint32_t apsr = 0;
    uc_reg_read(uc_, UC_ARM_REG_APSR, &apsr);
    set_apsr_flags(c, apsr);
    return c;
  }
  std::vector<uint8_t> ram() {
    std::vector<uint8_t> out(kRamSize);
    uc_mem_read(uc_, kRam, out.data(), out.size());
    return out;
  }

 private:
  static void on_interrupt(uc_engine* uc, uint32_t intno, void* user) {
    auto* self = static_cast<Engine*>(user);
    self->interrupted_ = true;
    self->undefined_ = self->undefined_ || intno == kExcpUdef;
    uc_emu_stop(uc);
  }
  static bool on_invalid(uc_engine*, void* user) {
    static_cast<Engine*>(user)->undefined_ = true;
    return false;
  }
  uc_engine* uc_ = nullptr;
  uint32_t next_slot_ = 0;
  bool undefined_ = false;
  bool interrupted_ = false;
};

// Registers that point into RAM, odd and even (so that neither a load's address nor a branch
// target decides alone whether the engine faults), with the stack in the middle of RAM.
Core pointing_into_ram(uint32_t odd) {
  Core c;
  for (int i = 0; i < 15; ++i) c.r[i] = kRam + 0x1000u + odd;
  c.r[13] = kRam + 0x2000u;
  return c;
}

size_t samples_per_first_halfword(size_t fallback) {
  if (const char* n = std::getenv("QUILMOR_ENCODINGS")) return std::strtoul(n, nullptr, 10);
  return fallback;
}

// Every encoding decode() knows that the engine raises an undefined instruction on, from two
// register states (an encoding that is undefined is undefined in both).
std::vector<std::string> known_but_undefined(Engine& engine, uint16_t it, bool condition_holds, size_t per_first) {
  std::vector<std::string> out;
  std::vector<uint8_t> ram(kRamSize);
  const uint32_t return_to = kCode + 0x40001u;  // what a POP of PC finds on the stack
  for (uint32_t at = 0x1F00u; at < 0x2100u; at += 4) std::memcpy(&ram[at], &return_to, 4);
  auto check = [&](uint16_t hw1, uint16_t hw2) {
    if (decode(hw1, hw2).op == Op::kUnsupported) return;
    const uint32_t start = engine.place(it, hw1, hw2);
    bool undefined = true;
    for (uint32_t odd = 0; odd < 2 && undefined; ++odd) {
      Core core = pointing_into_ram(odd);
      core.z = condition_holds;  // the IT blocks below test EQ
      undefined = engine.run(it != 0 ? start - 2 : start, it != 0 ? 2 : 1, core, ram);
    }
    if (undefined) out.push_back(name(hw1, hw2));
  };
  for (uint32_t hw = 0; hw < 0xE800u; ++hw) check(static_cast<uint16_t>(hw), 0);
  std::mt19937 random(20261225);
  for (uint32_t hw1 = 0xE800u; hw1 <= 0xFFFFu; ++hw1)
    for (size_t i = 0; i < per_first; ++i) check(static_cast<uint16_t>(hw1), static_cast<uint16_t>(random()));
  return out;
}

std::string listed(const std::vector<std::string>& v) {
  std::string s;
  for (size_t i = 0; i < v.size() && i < 40; ++i) s += v[i] + (i + 1 < v.size() ? ", " : "");
  if (v.size() > 40) s += " ... (" + std::to_string(v.size()) + " in all)";
  return s;
}

TEST(EncodingSweep, EveryEncodingTheEngineTakesAsUndefinedIsHandedBack) {
  Engine engine;
  const size_t per_first = samples_per_first_halfword(8);
  EXPECT_EQ(listed(known_but_undefined(engine, 0, false, per_first)), "");
  // Inside an IT block (`it eq`, the condition holding and not): the interpreter refuses what
  // only an IT block makes undefined (a conditional branch) when it executes it.
  for (const bool holds : {true, false}) {
    std::vector<std::string> in_it;
    for (const std::string& e : known_but_undefined(engine, 0xBF08u, holds, per_first / 4 + 1)) {
      const uint16_t hw1 = static_cast<uint16_t>(std::stoul(e.substr(0, e.find(' ')), nullptr, 16));
      const uint16_t hw2 = e.find(' ') == std::string::npos ? 0 : static_cast<uint16_t>(std::stoul(e.substr(e.find(' ')), nullptr, 16));
      Core core = pointing_into_ram(0);
      core.itstate = 0x08;  // the first slot of `it eq`
      core.z = holds;
      core.r[15] = kCode;
      std::vector<uint8_t> ram(kRamSize);
      RamMemory memory(ram);
      if (execute(core, memory, decode(hw1, hw2)) == Step::kDone) in_it.push_back(e);
    }
    EXPECT_EQ(listed(in_it), "") << (holds ? "condition holding" : "condition failing");
  }
}

// The encodings a changed flash byte turned up, each once undefined on the core and run here.
TEST(EncodingSweep, ReservedBitsAndUndefinedFormsAreHandedBack) {
  const struct {
    uint16_t hw1, hw2;
    const char* what;
  } cases[] = {
      {0xEA94, 0x9A05, "teq/ands.w with bit 15 of the second halfword set"},
      {0x4701, 0, "bx r0 with bit 0 set"},
      {0x4768, 0, "bx sp"},
      {0x47F8, 0, "blx pc"},
      {0xB400, 0, "push {}"},
      {0xBC00, 0, "pop {}"},
      {0xF853, 0x1A04, "ldr.w r1, [r3], #4 without writeback (P = 0, W = 0)"},
      {0xF953, 0x1004, "ldrs of a word (no such load)"},
      {0xE8A0, 0x0003, "stmia.w r0!, {r0, r1}: the base written back and stored"},
      {0xE890, 0x0080, "ldmia.w r0, {r7}: one register"},
  };
  Engine engine;
  std::vector<uint8_t> ram(kRamSize);
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.hw1, c.hw2).op, Op::kUnsupported) << c.what;
    // The engine agrees that there is nothing to run here (from one register state at least).
    const uint32_t at = engine.place(0, c.hw1, c.hw2);
    Core core = pointing_into_ram(0);
    EXPECT_TRUE(engine.run(at, 1, core, ram) || engine.interrupted()) << c.what;
  }
}

// Random encodings both run, from registers pointing into RAM: the same registers, flags and
// memory, or the interpreter refuses.
TEST(EncodingSweep, RandomKnownEncodingsLeaveWhatTheEngineLeaves) {
  Engine engine;
  std::mt19937 random(7);
  const size_t count = 20000 * samples_per_first_halfword(8) / 8;
  size_t compared = 0;
  std::vector<std::string> differ;
  for (size_t n = 0; n < count && differ.size() < 20; ++n) {
    const uint16_t hw1 = static_cast<uint16_t>(n % 2 ? 0xE800u + random() % 0x1800u : random() % 0xE800u);
    const uint16_t hw2 = static_cast<uint16_t>(random());
    const Decoded d = decode(hw1, hw2);
    // (Branches and IT blocks have tests of their own, with the code they need around them.)
    if (d.op == Op::kUnsupported || d.op == Op::kIt || may_branch(d)) continue;
    Core before = pointing_into_ram(0);
    for (int i = 0; i < 13; ++i)
      if (random() % 3 == 0) before.r[i] = random() % 4 ? random() % 64 : static_cast<uint32_t>(random());
      else before.r[i] = kRam + 0x1000u + (random() % 128) * 4;
    before.n = random() & 1, before.z = random() & 1, before.c = random() & 1, before.v = random() & 1;
    std::vector<uint8_t> ram(kRamSize);
    for (uint8_t& b : ram) b = static_cast<uint8_t>(random());
    before.r[15] = engine.place(0, hw1, hw2);
    std::vector<uint8_t> ours = ram;
    RamMemory memory(ours);
    Core after = before;
    if (execute(after, memory, d) != Step::kDone) continue;
    if (engine.run(before.r[15], 1, before, ram) || engine.interrupted()) {
      differ.push_back(name(hw1, hw2) + " (the engine faults)");
      continue;
    }
    ++compared;
    const Core theirs = engine.core();
    bool same = apsr_flags(after) == apsr_flags(theirs) && ours == engine.ram();
    for (int i = 0; i < 16; ++i) same = same && after.r[i] == theirs.r[i];
    if (!same) differ.push_back(name(hw1, hw2));
  }
  EXPECT_EQ(listed(differ), "");
  EXPECT_GT(compared, count / 10);
}

}  // namespace
}  // namespace sim::thumb
