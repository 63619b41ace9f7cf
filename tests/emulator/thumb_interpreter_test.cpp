// The loop interpreter against the emulator engine itself: each instruction, from many register
// and flag states, must leave registers, flags, PC and memory exactly as the engine does.
#include "cpu/thumb/counted_pass.h"
#include "cpu/thumb/execute.h"
#include "cpu/thumb/register_use.h"

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <array>
#include <bit>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace sim::thumb {
namespace {

constexpr uint32_t kCode = 0x08000000u, kCodeSize = 0x10000u, kAt = kCode + 0x8000u;
constexpr uint32_t kRam = 0x20000000u, kRamSize = 0x1000u;

// Every access through load() and store(), or (`direct`) RAM and code read and RAM written
// directly, as the emulator's memories are: the interpreter must not tell the two apart.
class TestMemory : public Memory {
 public:
  TestMemory(std::vector<uint8_t>& code, std::vector<uint8_t>& ram, bool direct = false) : code_(code), ram_(ram) {
    if (direct) {
      windows[0] = {kRam, kRamSize, ram.data()};
      windows[1] = {kCode, kCodeSize, code.data()};
      store_windows[0] = {kRam, kRamSize, ram.data()};
    }
  }
  bool load(uint32_t a, unsigned size, uint32_t* v) override {
    *v = 0;
    if (a >= kRam && a - kRam <= kRamSize - size) return std::memcpy(v, &ram_[a - kRam], size), true;
    if (a >= kCode && a - kCode <= kCodeSize - size) return std::memcpy(v, &code_[a - kCode], size), true;
    return false;
  }
  bool store(uint32_t a, unsigned size, uint32_t v) override {
    if (a < kRam || a - kRam > kRamSize - size) return false;
    std::memcpy(&ram_[a - kRam], &v, size);
    return true;
  }
  bool fetch(uint32_t a, uint16_t* hw1, uint16_t* hw2) {
    if (a < kCode || a - kCode > kCodeSize - 4) return false;
    std::memcpy(hw1, &code_[a - kCode], 2);
    std::memcpy(hw2, &code_[a - kCode + 2], 2);
    return true;
  }

 private:
  std::vector<uint8_t>& code_;
  std::vector<uint8_t>& ram_;
};

// Fetches, decodes and executes the instruction at core.r[15].
Step step(Core& core, TestMemory& memory) {
  uint16_t hw1 = 0, hw2 = 0;
  if (!memory.fetch(core.r[15], &hw1, &hw2)) return Step::kRefused;
  return execute(core, memory, decode(hw1, hw2));
}

enum class Setup { kRegisters, kMemory, kBranch };
struct Case {
  uint32_t encoding;  // 16-bit instructions in the low half; 32-bit ones first halfword high
  Setup setup;
  const char* text;
};

// Assembled with arm-none-eabi-as -mcpu=cortex-m4 -mthumb.
const Case kCases[] = {
    {0x00d1, Setup::kRegisters, "lsls r1, r2, #3"},   {0x0fd1, Setup::kRegisters, "lsrs r1, r2, #31"},
    {0x1051, Setup::kRegisters, "asrs r1, r2, #1"},   {0x0811, Setup::kRegisters, "lsrs r1, r2, #32"},
    {0x0011, Setup::kRegisters, "movs r1, r2"},       {0x18d1, Setup::kRegisters, "adds r1, r2, r3"},
    {0x1ad1, Setup::kRegisters, "subs r1, r2, r3"},   {0x1d51, Setup::kRegisters, "adds r1, r2, #5"},
    {0x1fd1, Setup::kRegisters, "subs r1, r2, #7"},   {0x24c8, Setup::kRegisters, "movs r4, #200"},
    {0x2c11, Setup::kRegisters, "cmp r4, #17"},       {0x34ff, Setup::kRegisters, "adds r4, #255"},
    {0x3c01, Setup::kRegisters, "subs r4, #1"},       {0x4011, Setup::kRegisters, "ands r1, r2"},
    {0x4051, Setup::kRegisters, "eors r1, r2"},       {0x4091, Setup::kRegisters, "lsls r1, r2"},
    {0x40d1, Setup::kRegisters, "lsrs r1, r2"},       {0x4111, Setup::kRegisters, "asrs r1, r2"},
    {0x4151, Setup::kRegisters, "adcs r1, r2"},       {0x4191, Setup::kRegisters, "sbcs r1, r2"},
    {0x41d1, Setup::kRegisters, "rors r1, r2"},       {0x4211, Setup::kRegisters, "tst r1, r2"},
    {0x4251, Setup::kRegisters, "negs r1, r2"},       {0x4291, Setup::kRegisters, "cmp r1, r2"},
    {0x42d1, Setup::kRegisters, "cmn r1, r2"},        {0x4311, Setup::kRegisters, "orrs r1, r2"},
    {0x4351, Setup::kRegisters, "muls r1, r2"},       {0x4391, Setup::kRegisters, "bics r1, r2"},
    {0x43d1, Setup::kRegisters, "mvns r1, r2"},       {0x4451, Setup::kRegisters, "add r1, sl"},
    {0x4551, Setup::kRegisters, "cmp r1, sl"},        {0x468a, Setup::kRegisters, "mov sl, r1"},
    {0x4671, Setup::kRegisters, "mov r1, lr"},        {0xb291, Setup::kRegisters, "uxth r1, r2"},
    {0xb2d1, Setup::kRegisters, "uxtb r1, r2"},       {0xb211, Setup::kRegisters, "sxth r1, r2"},
    {0xb251, Setup::kRegisters, "sxtb r1, r2"},       {0xf00221ff, Setup::kRegisters, "and.w r1, r2, #0xff00ff00"},
    {0xf023437f, Setup::kRegisters, "bic.w r3, r3, #0xff000000"}, {0xf442717f, Setup::kRegisters, "orr.w r1, r2, #1020"},
    {0xf0524100, Setup::kRegisters, "orrs.w r1, r2, #0x80000000"}, {0xf0820155, Setup::kRegisters, "eor.w r1, r2, #85"},
    {0xf5123180, Setup::kRegisters, "adds.w r1, r2, #65536"}, {0xf1b20101, Setup::kRegisters, "subs.w r1, r2, #1"},
    {0xf5b25f80, Setup::kRegisters, "cmp.w r2, #4096"},  {0xf06f0107, Setup::kRegisters, "mvn.w r1, #7"},
    {0xf45f4100, Setup::kRegisters, "movs.w r1, #32768"}, {0xf1c20164, Setup::kRegisters, "rsb r1, r2, #100"},
    {0xf1420103, Setup::kRegisters, "adc.w r1, r2, #3"}, {0xf1720103, Setup::kRegisters, "sbcs.w r1, r2, #3"},
    {0xf4127f80, Setup::kRegisters, "tst.w r2, #256"},   {0xea434302, Setup::kRegisters, "orr.w r3, r3, r2, lsl #16"},
    {0xea1201d3, Setup::kRegisters, "ands.w r1, r2, r3, lsr #3"}, {0xeb1211e3, Setup::kRegisters, "adds.w r1, r2, r3, asr #7"},
    {0xebb60e02, Setup::kRegisters, "subs.w lr, r6, r2"}, {0xea6f0e0b, Setup::kRegisters, "mvn.w lr, fp"},
    {0xea822173, Setup::kRegisters, "eor.w r1, r2, r3, ror #9"}, {0xea4f0132, Setup::kRegisters, "mov.w r1, r2, rrx"},
    {0xfa0afe03, Setup::kRegisters, "lsl.w lr, sl, r3"}, {0xfa32f103, Setup::kRegisters, "lsrs.w r1, r2, r3"},
    {0xfa42f103, Setup::kRegisters, "asr.w r1, r2, r3"}, {0xfa72f103, Setup::kRegisters, "rors.w r1, r2, r3"},
    {0xfab0f080, Setup::kRegisters, "clz r0, r0"},       {0xfab2f182, Setup::kRegisters, "clz r1, r2"},
    {0xfa1ff192, Setup::kRegisters, "uxth.w r1, r2, ror #8"}, {0xfa5ff1a2, Setup::kRegisters, "uxtb.w r1, r2, ror #16"},
    {0xfb02f103, Setup::kRegisters, "mul.w r1, r2, r3"}, {0xf64b61ef, Setup::kRegisters, "movw r1, #0xbeef"},
    {0xf6cd61ad, Setup::kRegisters, "movt r1, #0xdead"}, {0xf60271ff, Setup::kRegisters, "addw r1, r2, #4095"},
    {0xf2a21123, Setup::kRegisters, "subw r1, r2, #291"}, {0xf3af8000, Setup::kRegisters, "nop.w"},
    {0x6891, Setup::kMemory, "ldr r1, [r2, #8]"},      {0x6091, Setup::kMemory, "str r1, [r2, #8]"},
    {0x78d1, Setup::kMemory, "ldrb r1, [r2, #3]"},     {0x70d1, Setup::kMemory, "strb r1, [r2, #3]"},
    {0x88d1, Setup::kMemory, "ldrh r1, [r2, #6]"},     {0x80d1, Setup::kMemory, "strh r1, [r2, #6]"},
    {0x58d1, Setup::kMemory, "ldr r1, [r2, r3]"},      {0x50d1, Setup::kMemory, "str r1, [r2, r3]"},
    {0x56d1, Setup::kMemory, "ldrsb r1, [r2, r3]"},    {0x5ed1, Setup::kMemory, "ldrsh r1, [r2, r3]"},
    {0x5cd1, Setup::kMemory, "ldrb r1, [r2, r3]"},     {0x5ad1, Setup::kMemory, "ldrh r1, [r2, r3]"},
    {0x52d1, Setup::kMemory, "strh r1, [r2, r3]"},     {0x54d1, Setup::kMemory, "strb r1, [r2, r3]"},
    {0xf8d21104, Setup::kMemory, "ldr.w r1, [r2, #260]"}, {0xf8521b04, Setup::kMemory, "ldr.w r1, [r2], #4"},
    {0xf8521f04, Setup::kMemory, "ldr.w r1, [r2, #4]!"}, {0xf8421c08, Setup::kMemory, "str.w r1, [r2, #-8]"},
    {0xf8421d08, Setup::kMemory, "str.w r1, [r2, #-8]!"}, {0xf8321013, Setup::kMemory, "ldrh.w r1, [r2, r3, lsl #1]"},
    {0xf9921005, Setup::kMemory, "ldrsb.w r1, [r2, #5]"}, {0xf9321c06, Setup::kMemory, "ldrsh.w r1, [r2, #-6]"},
    {0xf8821021, Setup::kMemory, "strb.w r1, [r2, #33]"}, {0xe9d24502, Setup::kMemory, "ldrd r4, r5, [r2, #8]"},
    {0xe9624502, Setup::kMemory, "strd r4, r5, [r2, #-8]!"}, {0xe8f24504, Setup::kMemory, "ldrd r4, r5, [r2], #16"},
    {0xca30, Setup::kMemory, "ldmia r2!, {r4, r5}"},   {0xca14, Setup::kMemory, "ldmia r2, {r2, r4}"},
    {0xc230, Setup::kMemory, "stmia r2!, {r4, r5}"},   {0xe9224030, Setup::kMemory, "stmdb r2!, {r4, r5, lr}"},
    {0xe9120070, Setup::kMemory, "ldmdb r2, {r4, r5, r6}"}, {0xe8b20170, Setup::kMemory, "ldmia.w r2!, {r4-r6, r8}"},
    {0xb510, Setup::kMemory, "push {r4, lr}"},         {0xbc30, Setup::kMemory, "pop {r4, r5}"},
    {0xe92d41f0, Setup::kMemory, "push.w {r4-r8, lr}"}, {0xe8bd01f0, Setup::kMemory, "pop.w {r4-r8}"},
    {0x9901, Setup::kMemory, "ldr r1, [sp, #4]"},      {0x9102, Setup::kMemory, "str r1, [sp, #8]"},
    {0xa904, Setup::kMemory, "add r1, sp, #16"},       {0xb082, Setup::kMemory, "sub sp, #8"},
    {0xb004, Setup::kMemory, "add sp, #16"},           {0xf85deb04, Setup::kMemory, "ldr.w lr, [sp], #4"},
    {0xf84ded08, Setup::kMemory, "str.w lr, [sp, #-8]!"}, {0x4902, Setup::kMemory, "ldr r1, [pc, #8]"},
    {0xe008, Setup::kBranch, "b"},         {0xd108, Setup::kBranch, "bne"},      {0xd0ef, Setup::kBranch, "beq back"},
    {0xd802, Setup::kBranch, "bhi"},       {0xdb02, Setup::kBranch, "blt"},      {0xb141, Setup::kBranch, "cbz r1"},
    {0xb941, Setup::kBranch, "cbnz r1"},   {0xf000fffe, Setup::kBranch, "bl"},   {0xf001bffe, Setup::kBranch, "b.w"},
    {0xf04081fe, Setup::kBranch, "bne.w"}, {0xf6bfadfe, Setup::kBranch, "bge.w"}, {0x4770, Setup::kBranch, "bx lr"},
    {0x4798, Setup::kBranch, "blx r3"},    {0xbd10, Setup::kBranch, "pop {r4, pc}"},
};

constexpr std::array<int, 16> kRegs = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                       UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                       UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                       UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};

// The engine itself, as the reference: the same code and RAM, run from the same registers.
class ReferenceCore {
 public:
  ReferenceCore() {
    uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_);
    uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4);
    uc_mem_map(uc_, kCode, kCodeSize, UC_PROT_ALL);
    uc_mem_map(uc_, kRam, kRamSize, UC_PROT_ALL);
  }
  ~ReferenceCore() { uc_close(uc_); }
  ReferenceCore(const ReferenceCore&) = delete;
  ReferenceCore& operator=(const ReferenceCore&) = delete;

  void load_code(const std::vector<uint8_t>& code) {
    uc_mem_write(uc_, kCode, code.data(), code.size());
    uc_ctl_remove_cache(uc_, kCode, kCode + kCodeSize);
  }
  // From `before` and `ram` at kAt: one instruction, or (until != 0) up to that address.
  uc_err run(const Core& before, const std::vector<uint8_t>& ram, uint32_t until = 0) {
    for (int i = 0; i < 15; ++i) uc_reg_write(uc_, kRegs[i], &before.r[i]);
    const uint32_t apsr = apsr_flags(before);
    uc_reg_write(uc_, UC_ARM_REG_APSR_NZCV, &apsr);
    uc_mem_write(uc_, kRam, ram.data(), ram.size());
    return until != 0 ? uc_emu_start(uc_, kAt | 1u, until, 0, 0) : uc_emu_start(uc_, kAt | 1u, 0, 0, 1);
  }
  // What differs between the interpreter's result and the engine's ("" if nothing).
  std::string differences(const Core& after, const std::vector<uint8_t>& ram) {
    for (int i = 0; i < 16; ++i) {
      uint32_t r = 0;
      uc_reg_read(uc_, kRegs[i], &r);
      if (after.r[i] != (r & (i == 15 ? ~1u : ~0u)))
        return "r" + std::to_string(i) + " " + std::to_string(after.r[i]) + " against " + std::to_string(r);
    }
    uint32_t flags = 0;
    uc_reg_read(uc_, UC_ARM_REG_APSR, &flags);
    const uint32_t ours = apsr_flags(after) >> 28;
    if (ours != flags >> 28) return "NZCV " + std::to_string(ours) + " against " + std::to_string(flags >> 28);
    std::vector<uint8_t> engine_ram(ram.size());
    uc_mem_read(uc_, kRam, engine_ram.data(), engine_ram.size());
    return ram == engine_ram ? "" : "memory";
  }

 private:
  uc_engine* uc_ = nullptr;
};

TEST(ThumbInterpreter, MatchesTheEngineInstructionByInstruction) {
  ReferenceCore engine;
  std::vector<uint8_t> code(kCodeSize), ram(kRamSize);
  for (size_t i = 0; i < code.size(); i += 2) code[i] = 0xFE, code[i + 1] = 0xE7;  // b .
  std::mt19937 random(12345);
  const uint32_t special[] = {0, 1, 2, 31, 32, 33, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFEu, 0x100u};
  auto value = [&] { return (random() % 4 == 0) ? special[random() % std::size(special)] : static_cast<uint32_t>(random()); };

  int compared = 0;
  for (const bool windows : {false, true})
  for (const Case& c : kCases) {
    const bool wide = c.encoding > 0xFFFF;
    const uint16_t hw[2] = {static_cast<uint16_t>(wide ? c.encoding >> 16 : c.encoding), static_cast<uint16_t>(c.encoding)};
    std::memcpy(&code[kAt - kCode], hw, wide ? 4 : 2);
    engine.load_code(code);
    int done = 0;
    for (int trial = 0; trial < 200; ++trial) {
      Core before;
      for (int i = 0; i < 15; ++i) before.r[i] = value();
      before.n = random() & 1, before.z = random() & 1, before.c = random() & 1, before.v = random() & 1;
      if (c.setup != Setup::kRegisters) {
        before.r[2] = kRam + 0x400 + (random() % 64) * 4;
        before.r[3] = random() % 16;
        before.r[13] = kRam + 0x800 + (random() % 16) * 8;
      }
      if (c.setup == Setup::kBranch) {
        before.r[1] = random() % 2;
        before.r[3] = kCode + 0x4001 + (random() % 16) * 2;
        before.r[14] = kCode + 0x6001 + (random() % 16) * 2;
      }
      before.r[15] = kAt;
      for (size_t i = 0; i < ram.size(); ++i) ram[i] = static_cast<uint8_t>(random());
      if (c.setup == Setup::kBranch) {  // the word `pop {pc}` takes
        const uint32_t target = kCode + 0x7001;
        std::memcpy(&ram[before.r[13] - kRam + 4], &target, 4);
      }
      ASSERT_EQ(engine.run(before, ram), UC_ERR_OK) << c.text;

      Core after = before;
      TestMemory memory(code, ram, windows);
      ASSERT_EQ(step(after, memory), Step::kDone) << c.text;
      ASSERT_EQ(engine.differences(after, ram), "") << c.text << ", trial " << trial << (windows ? ", windows" : "");
      ++done;
    }
    compared += done;
  }
  EXPECT_EQ(compared, static_cast<int>(std::size(kCases)) * 200 * 2);
}

// A transfer of several registers that runs off the end of RAM: refused at the first word outside,
// the words before it stored (the core's accesses go one by one, lowest address first), no
// register changed; with the memory's windows the same as without.
TEST(ThumbInterpreter, AMultipleTransferRunningOffMemoryStopsAtItsFirstWordOutside) {
  struct Transfer {
    uint32_t encoding;
    uint32_t base;         // r2 and SP
    int words_stored;      // from the lowest address
    const char* text;
  };
  const Transfer transfers[] = {
      {0xc270, kRam + kRamSize - 8, 2, "stmia r2!, {r4, r5, r6} (its last word past the end)"},
      {0xe9224070, kRam + kRamSize + 4, 3, "stmdb r2!, {r4, r5, r6, lr} (its top word past the end)"},
      {0xb5f0, kRam + 12, 0, "push {r4-r7, lr} (below the start)"},
      {0xe92d41f0, kRam + kRamSize + 4, 5, "push.w {r4-r8, lr} (its top word past the end)"},
      {0xca70, kRam + kRamSize - 8, 0, "ldmia r2!, {r4, r5, r6}"},
      {0xbdf0, kRam + kRamSize - 16, 0, "pop {r4-r7, pc} (the return address past the end)"},
      {0xe8bd81f0, kRam - 4, 0, "pop.w {r4-r8, pc} (from below the start)"},
  };
  std::vector<uint8_t> code(kCodeSize);
  for (const Transfer& t : transfers) {
    const bool wide = t.encoding > 0xFFFF;
    const uint16_t hw[2] = {static_cast<uint16_t>(wide ? t.encoding >> 16 : t.encoding), static_cast<uint16_t>(t.encoding)};
    const Decoded d = decode(hw[0], hw[1]);
    Core before;
    for (int i = 0; i < 15; ++i) before.r[i] = 0x11111111u * static_cast<uint32_t>(i);
    before.r[2] = before.r[13] = t.base;
    before.r[15] = kAt;
    for (const bool windows : {false, true}) {
      SCOPED_TRACE(std::string(t.text) + (windows ? ", windows" : ""));
      std::vector<uint8_t> ram(kRamSize, 0xAA);
      TestMemory memory(code, ram, windows);
      Core after = before;
      EXPECT_EQ(execute(after, memory, d), Step::kRefused);
      for (int i = 0; i < 16; ++i) EXPECT_EQ(after.r[i], before.r[i]) << "r" << i;
      std::vector<uint8_t> expected(kRamSize, 0xAA);
      const bool descending = (d.op == Op::kLdmStm && d.sub == 2) || d.op == Op::kPush;
      const uint32_t lowest = t.base - (descending ? 4 * static_cast<uint32_t>(std::popcount(d.imm)) : 0);
      uint32_t at = lowest;
      int stored = 0;
      for (uint32_t left = d.imm; left != 0 && stored < t.words_stored; left &= left - 1, at += 4, ++stored)
        std::memcpy(&expected[at - kRam], &before.r[__builtin_ctz(left)], 4);
      EXPECT_EQ(ram, expected);
    }
  }
}

TEST(ThumbInterpreter, LeavesWhatItDoesNotKnowToTheEngine) {
  std::vector<uint8_t> code(kCodeSize), ram(kRamSize);
  TestMemory memory(code, ram);
  const uint32_t unknown[] = {
      0xb672,      // cpsid i
      0xdf01,      // svc #1
      0xbeab,      // bkpt 0xab
      0xee300a20,  // vadd.f32 s0, s0, s1
      0xf3ef8005,  // mrs r0, ipsr
      0x46f7,      // mov pc, lr
  };
  for (uint32_t e : unknown) {
    const bool wide = e > 0xFFFF;
    const uint16_t hw[2] = {static_cast<uint16_t>(wide ? e >> 16 : e), static_cast<uint16_t>(e)};
    std::memcpy(&code[kAt - kCode], hw, 4);
    Core core;
    core.r[15] = kAt;
    EXPECT_EQ(step(core, memory), Step::kUnsupported) << std::hex << e;
    EXPECT_EQ(core.r[15], kAt);
  }
  // A load from an address the pass may not read is refused, not guessed.
  const uint16_t ldr[2] = {0x6891, 0};  // ldr r1, [r2, #8]
  std::memcpy(&code[kAt - kCode], ldr, 4);
  Core core;
  core.r[2] = 0x40020000u;
  core.r[15] = kAt;
  EXPECT_EQ(step(core, memory), Step::kRefused);
  // A return to an address without the Thumb bit faults on the core: the engine's, with nothing
  // changed, whether the words are read through the memory or straight from RAM.
  for (const bool direct : {false, true}) {
    TestMemory words(code, ram, direct);
    const uint32_t pops[] = {0xbd10, 0xe8bd8010};  // pop {r4, pc}; pop.w {r4, pc}
    for (const uint32_t e : pops) {
      const bool wide = e > 0xFFFF;
      const uint16_t hw[2] = {static_cast<uint16_t>(wide ? e >> 16 : e), static_cast<uint16_t>(e)};
      const uint32_t return_words[2] = {0x12345678u, kCode + 0x100};  // r4, then PC without bit 0
      std::memcpy(&ram[0x800], return_words, sizeof return_words);
      Core popping;
      popping.r[13] = kRam + 0x800;
      popping.r[15] = kAt;
      const Core before = popping;
      EXPECT_EQ(execute(popping, words, decode(hw[0], hw[1])), Step::kUnsupported) << std::hex << e;
      for (int i = 0; i < 16; ++i) EXPECT_EQ(popping.r[i], before.r[i]) << std::hex << e << ", r" << std::dec << i;
    }
  }
  // Inside an IT block a conditional branch is not allowed: refused as unknown, not run.
  const uint16_t bne[2] = {0xd108, 0};
  std::memcpy(&code[kAt - kCode], bne, 4);
  Core in_it;
  in_it.itstate = 0x18;  // the NE slot of `it ne`
  in_it.r[15] = kAt;
  EXPECT_EQ(step(in_it, memory), Step::kUnsupported);
}

// A loop for the counting analysis: its body at kAt, branching back to kAt.
struct Loop {
  std::vector<uint16_t> body;
  uint32_t r0, r1, r3, r4;
  uint64_t same_path;  // 0: not a loop the count can follow
  const char* text;
  uint32_t counter = 0;  // the word at r2 (a counter kept in memory)
};

struct CountedRun {
  CountedPass counted;
  uint64_t actual = 0;  // passes from the second on that really take the first one's path
  bool may_count = false;
};

// Runs a first pass instruction by instruction (what the later ones must repeat), a second (whose
// changes are those of every pass: the first may set up what later ones only move), then counts
// the third, and runs it pass by pass to see how many really go the same way.
CountedRun count_loop(const Loop& loop) {
  CountedRun run;
  std::vector<uint8_t> code(kCodeSize), ram(kRamSize);
  for (size_t i = 0; i < code.size(); i += 2) code[i] = 0x00, code[i + 1] = 0xBF;  // nop
  TestMemory memory(code, ram);
  std::memcpy(&code[kAt - kCode], loop.body.data(), loop.body.size() * 2);
  std::memcpy(&ram[0x100], &loop.counter, 4);
  Core s0;
  s0.r[0] = loop.r0, s0.r[1] = loop.r1, s0.r[2] = kRam + 0x100, s0.r[3] = loop.r3, s0.r[4] = loop.r4;
  s0.r[13] = kRam + 0x800;
  s0.r[15] = kAt;
  std::vector<Decoded> trace;
  std::vector<uint32_t> pcs;
  do {
    uint16_t hw[2];
    std::memcpy(hw, &code[s0.r[15] - kCode], 4);
    pcs.push_back(s0.r[15]);
    trace.push_back(decode(hw[0], hw[1]));
    EXPECT_EQ(execute(s0, memory, trace.back()), Step::kDone) << loop.text;
  } while (s0.r[15] != kAt && trace.size() < 16);
  EXPECT_EQ(s0.r[15], kAt) << loop.text;
  Core s1 = s0;
  const std::vector<uint8_t> ram_s0 = ram;
  Step first_stopped;
  EXPECT_EQ(execute_trace(s1, memory, trace.data(), pcs.data(), trace.size(), &first_stopped), trace.size());
  std::array<uint32_t, 15> stride{};
  for (int i = 0; i < 15; ++i) stride[i] = s1.r[i] - s0.r[i];
  MovingWords words;
  for (uint32_t offset = 0; offset < kRamSize; offset += 4) {
    uint32_t before = 0, after = 0;
    std::memcpy(&before, &ram_s0[offset], 4);
    std::memcpy(&after, &ram[offset], 4);
    if (before != after) {
      EXPECT_TRUE(words.add({kRam + offset, after - before}));
    }
  }
  const std::vector<uint8_t> ram_s1 = ram;
  for (Core c = s1; run.actual < 100000; ++run.actual) {
    Step stopped;
    if (execute_trace(c, memory, trace.data(), pcs.data(), trace.size(), &stopped) != trace.size() || c.r[15] != kAt)
      break;
  }
  ram = ram_s1;
  Core s2 = s1;
  run.counted = counted_pass(s2, memory, trace.data(), pcs.data(), trace.size(), stride, words);
  EXPECT_EQ(run.counted.executed, trace.size()) << loop.text;
  run.may_count = may_count(trace.data(), trace.size());
  return run;
}

// Counting loops: how many passes from the second on are sure to take the first one's path, as
// worked out from the counter (in a register or in memory), against the loop run pass by pass.
// Never more than the truth; exact for a counter moving by one towards a compare with a constant.
TEST(ThumbInterpreter, CountsThePassesACounterLeavesOnItsPath) {
  const Loop loops[] = {
      {{0x3801, 0x1c42, 0xd1fc}, 20, 0, 0, 0, 18, "subs r0, #1; adds r2, r0, #1; bne"},
      {{0x3101, 0x290a, 0xd1fc}, 0, 0, 0, 0, 7, "adds r1, #1; cmp r1, #10; bne"},
      {{0x3b01, 0xb103, 0xe7fc}, 0, 0, 10, 0, 7, "subs r3, #1; cbz r3, out; b"},
      {{0x3801, 0x2803, 0xd8fc}, 20, 0, 0, 0, 14, "subs r0, #1; cmp r0, #3; bhi"},
      {{0x3802, 0xd1fd}, 20, 0, 0, 0, 0, "subs r0, #2; bne (a step of two)"},
      {{0x6010, 0x3801, 0xd1fc}, 20, 0, 0, 0, 17, "str r0, [r2]; subs r0, #1; bne (the counter stored)"},
      {{0x3101, 0x42a1, 0xd3fc}, 0, 0, 0, 10, 7, "adds r1, #1; cmp r1, r4; bcc (a register compare)"},
      {{0x3101, 0x428c, 0xd8fc}, 0, 0, 0, 10, 7, "adds r1, #1; cmp r4, r1; bhi (the counter second)"},
      {{0x3101, 0x428c, 0xd1fc}, 0, 0, 0, 10, 7, "adds r1, #1; cmp r4, r1; bne"},
      {{0x3901, 0x428c, 0xd3fc}, 0, 20, 0, 5, 12, "subs r1, #1; cmp r4, r1; bcc (counting down to it)"},
      {{0x3901, 0x428c, 0xd4fc}, 0, 20, 0, 5, 12, "subs r1, #1; cmp r4, r1; bmi"},
      {{0x3101, 0x42cc, 0xd1fc}, 0, 0xFFFFFFF0u, 0, 10, 3, "adds r1, #1; cmn r4, r1; bne (r4 + r1 to zero)"},
      {{0x3901, 0x428c, 0xd2fc}, 0, 3, 0, 5, 1, "subs r1, #1; cmp r4, r1; bcs (the counter wraps below zero)"},
      {{0x3102, 0x428c, 0xd8fc}, 0, 0, 0, 10, 0, "adds r1, #2; cmp r4, r1; bhi (a step of two)"},
      {{0x6813, 0x3b01, 0x6013, 0xd1fb}, 0, 0, 0, 0, 9, "ldr r3, [r2]; subs r3, #1; str r3, [r2]; bne", 12},
  };
  for (const Loop& loop : loops) {
    const CountedRun run = count_loop(loop);
    EXPECT_EQ(run.counted.same_path_passes, loop.same_path) << loop.text;
    EXPECT_LE(run.counted.same_path_passes, run.actual) << loop.text;
    if (loop.same_path != 0) {
      EXPECT_TRUE(run.may_count) << loop.text;
    }
  }
}

// A pass with an instruction the analysis does not follow is never counted, whatever the
// registers: the pass runner then runs it pass by pass without asking (may_count()).
TEST(ThumbInterpreter, NeverCountsAPassWithAnInstructionItDoesNotFollow) {
  const Loop loops[] = {
      {{0x5050, 0x3801, 0xd1fc}, 20, 0, 0, 0, 0, "str r0, [r2, r1]; subs r0, #1; bne (a store by register)"},
      {{0xab00, 0x3801, 0xd1fc}, 20, 0, 0, 0, 0, "add r3, sp, #0; subs r0, #1; bne (SP arithmetic)"},
      {{0x4541, 0x3801, 0xd1fc}, 20, 0, 0, 0, 0, "cmp r1, r8; subs r0, #1; bne (a high-register compare)"},
      {{0xf842, 0x0c04, 0x3801, 0xd1fb}, 20, 0, 0, 0, 0, "str.w r0, [r2, #-4]; subs r0, #1; bne"},
  };
  for (const Loop& loop : loops) {
    const CountedRun run = count_loop(loop);
    EXPECT_GT(run.actual, 10u) << loop.text << ": a loop that does count down";
    EXPECT_EQ(run.counted.same_path_passes, 0u) << loop.text;
    EXPECT_FALSE(run.may_count) << loop.text;
  }
}

// IT blocks: conditions taken from the flags as each instruction comes, the 16-bit arithmetic
// inside leaving the flags alone, compares inside still setting them. Whole blocks against the
// engine from random states.
TEST(ThumbInterpreter, RunsItBlocksAsTheEngineDoes) {
  struct Sequence {
    std::vector<uint16_t> halfwords;
    int instructions;
    const char* text;
  };
  const Sequence sequences[] = {
      {{0xbf14, 0x2001, 0x2000}, 3, "ite ne; movne r0, #1; moveq r0, #0"},
      {{0xbf04, 0x18d1, 0x3901}, 3, "itt eq; addeq r1, r2, r3; subeq r1, #1"},
      {{0xbfb8, 0x4611}, 2, "it lt; movlt r1, r2"},
      {{0xbfc7, 0x3104, 0x0052, 0x109b, 0x402c}, 5, "ittee gt; addgt r1, #4; lslgt r2, r2, #1; asrle r3, r3, #2; andle r4, r5"},
      {{0xbf8a, 0x6091, 0x6891, 0xf501, 0x7180}, 4, "itet hi; strhi r1, [r2, #8]; ldrls r1, [r2, #8]; addhi.w r1, r1, #256"},
      {{0xbf08, 0x2905, 0x2001}, 3, "it eq; cmpeq r1, #5; movs r0, #1"},
      {{0x2905, 0xbf0c, 0x2001, 0x2000, 0x3101}, 5, "cmp r1, #5; ite eq; moveq r0, #1; movne r0, #0; adds r1, #1"},
  };
  ReferenceCore engine;
  std::vector<uint8_t> code(kCodeSize), ram(kRamSize);
  for (size_t i = 0; i < code.size(); i += 2) code[i] = 0xFE, code[i + 1] = 0xE7;  // b .
  std::mt19937 random(54321);
  for (const bool as_block : {false, true})  // one step at a time, or decoded once and run as a block
  for (const bool direct : {false, true})
  for (const Sequence& sq : sequences) {
    std::memcpy(&code[kAt - kCode], sq.halfwords.data(), sq.halfwords.size() * 2);
    std::vector<Decoded> block;
    for (uint32_t at = 0; at < sq.halfwords.size(); at += block.back().length / 2)
      block.push_back(decode(sq.halfwords[at], at + 1 < sq.halfwords.size() ? sq.halfwords[at + 1] : 0));
    engine.load_code(code);
    for (int trial = 0; trial < 100; ++trial) {
      Core before;
      for (int i = 0; i < 15; ++i) before.r[i] = static_cast<uint32_t>(random()) % 8;
      before.r[2] = kRam + 0x400 + (random() % 64) * 4;
      before.r[13] = kRam + 0x800;
      before.n = random() & 1, before.z = random() & 1, before.c = random() & 1, before.v = random() & 1;
      before.r[15] = kAt;
      for (auto& b : ram) b = static_cast<uint8_t>(random());
      // To the end address: the engine does not count IT as an instruction of its own.
      const uint32_t end = kAt + static_cast<uint32_t>(sq.halfwords.size()) * 2;
      ASSERT_EQ(engine.run(before, ram, end), UC_ERR_OK) << sq.text;

      Core after = before;
      TestMemory memory(code, ram, direct);
      if (as_block) {
        Step stopped = Step::kRefused;
        ASSERT_EQ(execute_block(after, memory, block.data(), block.size(), &stopped), block.size()) << sq.text;
        EXPECT_EQ(stopped, Step::kDone) << sq.text;
      } else {
        for (int i = 0; i < sq.instructions; ++i) ASSERT_EQ(step(after, memory), Step::kDone) << sq.text;
      }
      EXPECT_EQ(after.itstate, 0) << sq.text;
      ASSERT_EQ(engine.differences(after, ram), "") << sq.text << ", trial " << trial;
    }
  }
}

}  // namespace
}  // namespace sim::thumb
