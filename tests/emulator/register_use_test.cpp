// register_use() against execute() itself: whatever an instruction is said not to read must not
// influence what it does, and whatever it is said not to write must come out as it went in.
// Every 16-bit halfword and a structured sample of the 32-bit encodings are run from random
// states, then again with what the instruction should not depend on changed.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cpu/thumb/execute.h"
#include "cpu/thumb/register_use.h"

namespace sim::thumb {
namespace {

constexpr uint32_t kCodeBase = 0x08000000u;

struct Access {
  uint32_t address;
  unsigned size;
  uint32_t value;
  bool operator==(const Access&) const = default;
};

// Memory everywhere: loads read a fixed pseudo-random function of the address, stores are kept
// in order. No windows, so every load is seen.
class LoggingMemory final : public Memory {
 public:
  bool load(uint32_t address, unsigned size, uint32_t* value) override {
    uint64_t x = (uint64_t{address} << 3 | size) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    *value = static_cast<uint32_t>(x >> 16) & (size == 4 ? 0xFFFFFFFFu : (1u << (size * 8)) - 1);
    loads.push_back({address, size, *value});
    return true;
  }
  bool store(uint32_t address, unsigned size, uint32_t value) override {
    stores.push_back({address, size, value});
    return true;
  }

  std::vector<Access> loads, stores;
};

// Everything one execution leaves behind.
struct Outcome {
  Step step;
  Core core;
  std::vector<Access> loads, stores;
};

Outcome run(const Core& start, const Decoded& d) {
  Outcome o{Step::kDone, start, {}, {}};
  LoggingMemory memory;
  o.step = execute(o.core, memory, d);
  o.loads = std::move(memory.loads);
  o.stores = std::move(memory.stores);
  return o;
}

// Whether condition `cond` holds in `c`: as execute() takes a conditional branch on it.
bool branch_taken_on(const Core& c, unsigned cond) {
  if (cond == 14) return true;
  Core core = c;
  core.itstate = 0;
  LoggingMemory memory;
  execute(core, memory, decode(static_cast<uint16_t>(0xD010u | cond << 8), 0));
  return core.r[15] != c.r[15] + 2;
}

uint16_t changed_registers(const Core& a, const Core& b) {
  uint16_t mask = 0;
  for (unsigned i = 0; i < 16; ++i)
    if (a.r[i] != b.r[i]) mask |= static_cast<uint16_t>(1u << i);
  return mask;
}
bool same_flags(const Core& a, const Core& b) { return a.n == b.n && a.z == b.z && a.c == b.c && a.v == b.v; }
// The flags as a mask of kFlagN/Z/C/V.
uint8_t flag_bits(const Core& c) { return static_cast<uint8_t>(apsr_flags(c) >> 28); }
void set_flag_bits(Core& c, uint8_t flags) { set_apsr_flags(c, uint32_t{flags} << 28); }

std::string mask_text(uint16_t mask) {
  std::string s;
  for (unsigned i = 0; i < 16; ++i)
    if (mask & (1u << i)) s += (s.empty() ? "r" : ",r") + std::to_string(i);
  return s.empty() ? "-" : s;
}

// One instruction under test: its encoding and how it is run.
struct Subject {
  uint16_t hw1, hw2;
  Decoded decoded;
  bool in_it_block;
};

std::string flags_text(uint8_t flags) {
  std::string s;
  for (unsigned i = 0; i < 4; ++i)
    if (flags & (8u >> i)) s += "NZCV"[i];
  return s.empty() ? "-" : s;
}

std::string describe(const Subject& s, const RegisterUse& u) {
  char text[200];
  std::snprintf(text, sizeof text, "%04x %04x (op %d%s): reads %s stored %s writes %s flags %c%c (read %s written %s)",
                s.hw1, s.decoded.length == 4 ? s.hw2 : 0, static_cast<int>(s.decoded.op),
                s.in_it_block ? ", in IT" : "", mask_text(u.reads).c_str(), mask_text(u.stored).c_str(),
                mask_text(u.writes).c_str(), u.reads_flags ? 'r' : '-', u.writes_flags ? 'w' : '-',
                flags_text(u.flags_read).c_str(), flags_text(u.flags_written).c_str());
  return text;
}

// Runs the properties for one instruction and keeps the first few failures.
class PropertyChecker {
 public:
  explicit PropertyChecker(std::mt19937& rng) : rng_(rng) {}

  void check(const Subject& s) {
    const RegisterUse u = register_use(s.decoded, s.in_it_block);
    const Core start = random_state(s.in_it_block);
    const Outcome base = run(start, s.decoded);
    check_writes(s, u, start, base);
    if (base.step == Step::kDone) completed_.insert(s.decoded.op);

    // Registers it does not read: all at once, then two on their own (any one of them, over
    // the many encodings of each operation).
    const auto unread = static_cast<uint16_t>(~(u.reads | u.stored) & 0x7FFFu);
    if (unread != 0) {
      check_unread(s, u, start, base, unread);
      for (int i = 0; i < 2; ++i) check_unread(s, u, start, base, one_of(unread));
    }
    // PC, moved by a multiple of 4 so that word-aligned PC-relative addressing moves along.
    if (!(u.reads & 0x8000u)) {
      Core moved = start;
      moved.r[15] += 4 * (1 + rng_() % 64);
      const Outcome o = run(moved, s.decoded);
      expect_same_except(s, u, base, o, 0x8000u, "PC moved");
    }

    // Registers it only stores: the same accesses, only the values stored may differ.
    const auto only_stored = static_cast<uint16_t>(u.stored & ~u.reads);
    for (unsigned r = 0; r < 16; ++r)
      if (only_stored & (1u << r)) check_stored(s, u, start, base, r);

    // The flags, unless it reads them (or an IT condition that is not AL does).
    const bool condition_reads_flags = s.in_it_block && (start.itstate >> 4) != 14;
    if (!u.reads_flags && !condition_reads_flags) check_flags_unread(s, u, start, base);

    // Each flag it does not read (nor the IT condition): all of them at once, then some. An
    // instruction the IT condition skips keeps every flag.
    const unsigned it_condition = start.itstate >> 4;
    const uint8_t condition_flags_read = s.in_it_block ? condition_flags(it_condition) : 0;
    const bool skipped = s.in_it_block && !branch_taken_on(start, it_condition);
    const auto kept = static_cast<uint8_t>(skipped ? kAllFlags : kAllFlags & ~u.flags_written);
    const auto unread_flags = static_cast<uint8_t>(kAllFlags & ~(u.flags_read | condition_flags_read));
    if (unread_flags != 0) {
      check_flags_unread_each(s, u, start, base, unread_flags, kept);
      const auto some = static_cast<uint8_t>(unread_flags & rng_());
      if (some != 0) check_flags_unread_each(s, u, start, base, some, kept);
    }
  }

  const std::set<Op>& completed() const { return completed_; }

 private:
  // A random core: registers often word-aligned (so that multiple transfers run), sometimes an
  // edge value (shift amounts of 0 and 32, zero results), PC in code.
  Core random_state(bool in_it_block) {
    static constexpr uint32_t kEdges[] = {0, 1, 31, 32, 33, 0x100, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    Core c;
    for (unsigned i = 0; i < 15; ++i) {
      const uint32_t value = rng_() % 4 == 0 ? kEdges[rng_() % std::size(kEdges)] : rng_();
      c.r[i] = (rng_() & 1) ? value & ~3u : value;
    }
    c.r[15] = kCodeBase + (rng_() & 0xFFFEu);
    set_apsr_flags(c, rng_());
    // A one-instruction IT block under any condition, AL included.
    if (in_it_block) c.itstate = static_cast<uint8_t>((rng_() % 15) << 4 | 8u);
    return c;
  }

  uint16_t one_of(uint16_t mask) {
    unsigned k = rng_() % static_cast<unsigned>(std::popcount(mask));
    for (unsigned r = 0;; ++r)
      if ((mask & (1u << r)) && k-- == 0) return static_cast<uint16_t>(1u << r);
  }

  uint32_t nonzero() {
    uint32_t x = 0;
    while (x == 0) x = rng_();
    return x;
  }

  void fail(const Subject& s, const RegisterUse& u, const std::string& what) {
    if (failures_++ < 20) ADD_FAILURE() << describe(s, u) << ": " << what;
  }

  void check_writes(const Subject& s, const RegisterUse& u, const Core& start, const Outcome& o) {
    // PC moving on to the next instruction is not a write.
    uint16_t changed = changed_registers(start, o.core);
    if (o.core.r[15] == start.r[15] + s.decoded.length) changed &= 0x7FFFu;
    if (changed & ~u.writes) fail(s, u, "changed " + mask_text(changed & ~u.writes));
    if (!u.writes_flags && !same_flags(start, o.core)) fail(s, u, "changed the flags");
    if (const auto changed_flags = static_cast<uint8_t>(flag_bits(start) ^ flag_bits(o.core));
        changed_flags & ~u.flags_written)
      fail(s, u, "changed flags " + flags_text(changed_flags & ~u.flags_written));
    if (!u.writes_memory && !o.stores.empty()) fail(s, u, "stored");
    if (!u.reads_memory && !o.loads.empty()) fail(s, u, "loaded");
  }

  // `perturbed` registers may differ in `o`; the rest must be as in `base`. With the state they
  // were perturbed in, each of them must be either as it went in (not written) or as in `base`
  // (written without reading it: MOVT, say, reads the half it keeps).
  void expect_same_except(const Subject& s, const RegisterUse& u, const Outcome& base, const Outcome& o,
                          uint16_t perturbed, const std::string& what, const Core* perturbed_in = nullptr) {
    const uint16_t differ = changed_registers(base.core, o.core) & ~perturbed;
    for (unsigned r = 0; perturbed_in && r < 16; ++r)
      if ((perturbed & (1u << r)) && o.core.r[r] != base.core.r[r] && o.core.r[r] != perturbed_in->r[r])
        fail(s, u, what + ": r" + std::to_string(r) + " written from itself");
    if (o.step != base.step) fail(s, u, what + ": another step");
    if (differ) fail(s, u, what + ": changed " + mask_text(differ));
    if (o.core.itstate != base.core.itstate) fail(s, u, what + ": another ITSTATE");
    if (o.loads != base.loads) fail(s, u, what + ": other loads");
    if (o.stores != base.stores) fail(s, u, what + ": other stores");
    if (!same_flags(base.core, o.core)) fail(s, u, what + ": other flags");
  }

  void check_unread(const Subject& s, const RegisterUse& u, const Core& start, const Outcome& base, uint16_t regs) {
    Core changed = start;
    for (unsigned r = 0; r < 15; ++r)
      if (regs & (1u << r)) changed.r[r] ^= nonzero();
    const Outcome o = run(changed, s.decoded);
    check_writes(s, u, changed, o);
    expect_same_except(s, u, base, o, regs, "changing " + mask_text(regs), &changed);
  }

  void check_stored(const Subject& s, const RegisterUse& u, const Core& start, const Outcome& base, unsigned r) {
    Core changed = start;
    changed.r[r] ^= nonzero();
    const Outcome o = run(changed, s.decoded);
    check_writes(s, u, changed, o);
    const std::string what = "changing stored r" + std::to_string(r);
    bool same_places = o.stores.size() == base.stores.size();
    for (size_t i = 0; same_places && i < o.stores.size(); ++i)
      same_places = o.stores[i].address == base.stores[i].address && o.stores[i].size == base.stores[i].size;
    if (!same_places) fail(s, u, what + ": stored elsewhere");
    Outcome without_values = o;
    without_values.stores = base.stores;
    expect_same_except(s, u, base, without_values, static_cast<uint16_t>(1u << r), what, &changed);
  }

  void check_flags_unread(const Subject& s, const RegisterUse& u, const Core& start, const Outcome& base) {
    Core changed = start;
    set_apsr_flags(changed, apsr_flags(start) ^ (static_cast<uint32_t>(1 + rng_() % 15) << 28));
    Outcome o = run(changed, s.decoded);
    check_writes(s, u, changed, o);
    // Flags it does not write stay as they were changed; the rest must not notice the change.
    if (!u.writes_flags) set_apsr_flags(o.core, apsr_flags(base.core));
    expect_same_except(s, u, base, o, 0, "changing the flags");
  }

  // With `flags` flipped: the flags it writes come out as without the flip, the `kept` ones
  // (which check_writes sees kept) as flipped; registers, memory and step are the same.
  void check_flags_unread_each(const Subject& s, const RegisterUse& u, const Core& start, const Outcome& base,
                               uint8_t flags, uint8_t kept) {
    Core changed = start;
    set_flag_bits(changed, flag_bits(start) ^ flags);
    Outcome o = run(changed, s.decoded);
    check_writes(s, u, changed, o);
    const std::string what = "flipping unread " + flags_text(flags);
    if ((flag_bits(o.core) ^ flag_bits(changed)) & kept) fail(s, u, what + ": not kept");
    set_flag_bits(o.core, static_cast<uint8_t>((flag_bits(o.core) & ~kept) | (flag_bits(base.core) & kept)));
    expect_same_except(s, u, base, o, 0, what);
  }

  std::mt19937& rng_;
  std::set<Op> completed_;
  int failures_ = 0;
};

// Encodings whose listed bits are fixed and the rest random: the 32-bit instruction classes the
// interpreter decodes.
struct Template {
  uint16_t hw1_fixed, hw1_free, hw2_fixed, hw2_free;
};
constexpr Template kTemplates32[] = {
    {0xF000, 0x07FF, 0x8000, 0x7FFF},  // B.W, B<cond>.W, BL
    {0xF000, 0x05FF, 0x0000, 0x7FFF},  // data processing, modified immediate
    {0xF200, 0x05FF, 0x0000, 0x7FFF},  // ADDW, SUBW, MOVW, MOVT
    {0xEA00, 0x01FF, 0x0000, 0x7FFF},  // data processing, shifted register
    {0xEA4F, 0x0010, 0x0030, 0x0F0F},  // MOV(S).W rd, rm, RRX
    {0xFA00, 0x007F, 0xF000, 0x0F0F},  // LSL/LSR/ASR/ROR (register)
    {0xFAB0, 0x000F, 0xF080, 0x0F0F},  // CLZ
    {0xFA0F, 0x0050, 0xF080, 0x0F3F},  // SXTH, UXTH, SXTB, UXTB
    {0xFB00, 0x000F, 0xF000, 0x0F0F},  // MUL
    {0xFB80, 0x006F, 0x0000, 0xFF0F},  // SMULL, UMULL, SMLAL, UMLAL
    {0xF800, 0x01FF, 0x0000, 0xFFFF},  // single loads and stores
    {0xF800, 0x01FF, 0x0000, 0xF03F},  // the same, register offset
    {0xE840, 0x01BF, 0x0000, 0xFFFF},  // LDRD, STRD
    {0xE800, 0x01BF, 0x0000, 0xFFFF},  // LDM, STM
};

std::vector<Subject> subjects(std::mt19937& rng, bool in_it_block) {
  std::vector<Subject> out;
  for (uint32_t hw = 0; hw < 0xE800u; ++hw) {
    const Decoded d = decode(static_cast<uint16_t>(hw), 0);
    if (d.op != Op::kUnsupported) out.push_back({static_cast<uint16_t>(hw), 0, d, in_it_block});
  }
  for (const Template& t : kTemplates32)
    for (int i = 0; i < 3000; ++i) {
      const auto hw1 = static_cast<uint16_t>(t.hw1_fixed | (rng() & t.hw1_free));
      const auto hw2 = static_cast<uint16_t>(t.hw2_fixed | (rng() & t.hw2_free));
      const Decoded d = decode(hw1, hw2);
      if (d.op != Op::kUnsupported) out.push_back({hw1, hw2, d, in_it_block});
    }
  return out;
}

// Every operation the interpreter knows, but the unsupported one.
std::set<Op> all_ops() {
  std::set<Op> ops;
  for (int op = static_cast<int>(Op::kNop); op <= static_cast<int>(Op::kLdmStm); ++op) ops.insert(static_cast<Op>(op));
  return ops;
}

TEST(RegisterUse, NothingUnreadInfluencesAndNothingUnwrittenChanges) {
  for (const bool in_it_block : {false, true}) {
    SCOPED_TRACE(in_it_block ? "inside an IT block" : "outside IT blocks");
    std::mt19937 rng(in_it_block ? 20261222u : 7u);
    PropertyChecker checker(rng);
    for (const Subject& s : subjects(rng, in_it_block)) checker.check(s);
    // Every operation has been seen to complete, not only to refuse. Inside an IT block, IT,
    // B<cond> and CBZ are refused.
    std::set<Op> expected = all_ops();
    if (in_it_block) expected.erase(Op::kIt), expected.erase(Op::kBranchCond), expected.erase(Op::kCbz);
    for (Op op : expected) EXPECT_TRUE(checker.completed().count(op)) << "op " << static_cast<int>(op);
  }
}

TEST(RegisterUse, UnsupportedIsEverything) {
  const RegisterUse u = register_use(decode(0xBE00, 0));  // BKPT
  EXPECT_EQ(u.reads, 0xFFFFu);
  EXPECT_EQ(u.stored, 0xFFFFu);
  EXPECT_EQ(u.writes, 0xFFFFu);
  EXPECT_TRUE(u.reads_flags && u.writes_flags && u.reads_memory && u.writes_memory);
  EXPECT_EQ(u.flags_read, kAllFlags);
  EXPECT_EQ(u.flags_written, kAllFlags);
}

// What the property test cannot see: that the use is no wider than the instruction's own.
struct Expected {
  uint32_t encoding;  // 16-bit instructions in the low half; 32-bit ones first halfword high
  bool in_it_block;
  RegisterUse use;
  const char* flags_read;  // the flags' letters, "" for none
  const char* flags_written;
  const char* text;
};

constexpr uint16_t R(std::initializer_list<unsigned> regs) {
  uint16_t mask = 0;
  for (unsigned r : regs) mask = static_cast<uint16_t>(mask | 1u << r);
  return mask;
}

// Assembled with arm-none-eabi-as -mcpu=cortex-m4 -mthumb.
const Expected kExpected[] = {
    {0x18d1, false, {R({2, 3}), 0, R({1}), false, true}, "", "NZCV", "adds r1, r2, r3"},
    {0x18d1, true, {R({2, 3}), 0, R({1}), false, false}, "", "", "add r1, r2, r3 (in IT)"},
    {0x4251, false, {R({2}), 0, R({1}), false, true}, "", "NZCV", "negs r1, r2"},
    {0x4011, false, {R({1, 2}), 0, R({1}), true, true}, "", "NZ", "ands r1, r2 (keeps V)"},
    {0x4151, false, {R({1, 2}), 0, R({1}), true, true}, "C", "NZCV", "adcs r1, r2"},
    {0x4151, true, {R({1, 2}), 0, R({1}), true, false}, "C", "", "adc r1, r2 (in IT)"},
    {0x4291, true, {R({1, 2}), 0, 0, false, true}, "", "NZCV", "cmp r1, r2 (in IT)"},
    {0x2905, false, {R({1}), 0, 0, false, true}, "", "NZCV", "cmp r1, #5"},
    {0x2001, false, {0, 0, R({0}), true, true}, "", "NZ", "movs r0, #1 (keeps C and V)"},
    {0x2001, true, {0, 0, R({0}), false, false}, "", "", "mov r0, #1 (in IT)"},
    {0x0011, false, {R({2}), 0, R({1}), true, true}, "", "NZ", "lsls r1, r2, #0 (movs: keeps C)"},
    {0x00d1, false, {R({2}), 0, R({1}), true, true}, "", "NZC", "lsls r1, r2, #3"},
    {0x0811, false, {R({2}), 0, R({1}), true, true}, "", "NZC", "lsrs r1, r2, #32"},
    {0x4091, false, {R({1, 2}), 0, R({1}), true, true}, "C", "NZC", "lsls r1, r2 (C kept for 0)"},
    {0x4091, true, {R({1, 2}), 0, R({1}), false, false}, "", "", "lsl r1, r2 (in IT)"},
    {0x4211, true, {R({1, 2}), 0, 0, true, true}, "", "NZ", "tst r1, r2 (in IT)"},
    {0xf00221ff, false, {R({2}), 0, R({1}), false, false}, "", "", "and.w r1, r2, #0xff00ff00"},
    {0xf01201ff, false, {R({2}), 0, R({1}), true, true}, "", "NZ", "ands.w r1, r2, #0xff (keeps C)"},
    {0xf0124100, false, {R({2}), 0, R({1}), true, true}, "", "NZC", "ands.w r1, r2, #0x80000000"},
    {0xf1b20101, false, {R({2}), 0, R({1}), false, true}, "", "NZCV", "subs.w r1, r2, #1"},
    {0xf1520101, false, {R({2}), 0, R({1}), true, true}, "C", "NZCV", "adcs.w r1, r2, #1"},
    {0xf06f0107, false, {0, 0, R({1}), false, false}, "", "", "mvn.w r1, #7"},
    {0xea4f0132, false, {R({2}), 0, R({1}), true, false}, "C", "", "mov.w r1, r2, rrx"},
    {0xea5f0132, false, {R({2}), 0, R({1}), true, true}, "C", "NZC", "movs.w r1, r2, rrx"},
    {0xea110fc2, false, {R({1, 2}), 0, 0, true, true}, "", "NZC", "tst.w r1, r2, lsl #3"},
    {0xea110f02, false, {R({1, 2}), 0, 0, true, true}, "", "NZ", "tst.w r1, r2 (keeps C)"},
    {0xeb1211e3, false, {R({2, 3}), 0, R({1}), false, true}, "", "NZCV", "adds.w r1, r2, r3, asr #7"},
    {0xfa0afe03, false, {R({3, 10}), 0, R({14}), false, false}, "", "", "lsl.w lr, sl, r3"},
    {0xfa12f103, false, {R({2, 3}), 0, R({1}), true, true}, "C", "NZC", "lsls.w r1, r2, r3"},
    {0x6000, false, {R({0}), R({0}), 0, false, false, false, true}, "", "", "str r0, [r0]"},
    {0xf8421d08, false, {R({2}), R({1}), R({2}), false, false, false, true}, "", "", "str.w r1, [r2, #-8]!"},
    {0xe9624502, false, {R({2}), R({4, 5}), R({2}), false, false, false, true}, "", "", "strd r4, r5, [r2, #-8]!"},
    {0xb510, false, {R({13}), R({4, 14}), R({13}), false, false, false, true}, "", "", "push {r4, lr}"},
    {0xbd10, false, {R({13}), 0, R({4, 13, 15}), false, false, true, false}, "", "", "pop {r4, pc}"},
    {0xca14, false, {R({2}), 0, R({2, 4}), false, false, true, false}, "", "", "ldmia r2, {r2, r4}"},
    {0x4902, false, {R({15}), 0, R({1}), false, false, true, false}, "", "", "ldr r1, [pc, #8]"},
    {0xf000fffe, false, {R({15}), 0, R({14, 15}), false, false}, "", "", "bl"},
    {0xe008, false, {0, 0, R({15}), false, false}, "", "", "b"},
    {0xd108, false, {0, 0, R({15}), true, false}, "Z", "", "bne"},
    {0xd8fe, false, {0, 0, R({15}), true, false}, "ZC", "", "bhi"},
    {0xdafe, false, {0, 0, R({15}), true, false}, "NV", "", "bge"},
    {0xdcfe, false, {0, 0, R({15}), true, false}, "NZV", "", "bgt"},
    {0xb141, false, {R({1}), 0, R({15}), false, false}, "", "", "cbz r1"},
    {0x4770, false, {R({14}), 0, R({15}), false, false}, "", "", "bx lr"},
    {0xbf08, false, {}, "", "", "it eq"},
};

uint8_t flags_from_letters(const char* letters) {
  uint8_t flags = 0;
  for (const char* l = letters; *l; ++l) flags |= static_cast<uint8_t>(8u >> std::string_view("NZCV").find(*l));
  return flags;
}

TEST(RegisterUse, NoWiderThanTheInstructions) {
  for (const Expected& e : kExpected) {
    SCOPED_TRACE(e.text);
    const bool wide = e.encoding > 0xFFFFu;
    const RegisterUse u = register_use(
        decode(static_cast<uint16_t>(wide ? e.encoding >> 16 : e.encoding), static_cast<uint16_t>(e.encoding)),
        e.in_it_block);
    EXPECT_EQ(mask_text(u.reads), mask_text(e.use.reads));
    EXPECT_EQ(mask_text(u.stored), mask_text(e.use.stored));
    EXPECT_EQ(mask_text(u.writes), mask_text(e.use.writes));
    EXPECT_EQ(u.reads_flags, e.use.reads_flags);
    EXPECT_EQ(u.writes_flags, e.use.writes_flags);
    EXPECT_EQ(u.reads_memory, e.use.reads_memory);
    EXPECT_EQ(u.writes_memory, e.use.writes_memory);
    EXPECT_EQ(flags_text(u.flags_read), flags_text(flags_from_letters(e.flags_read)));
    EXPECT_EQ(flags_text(u.flags_written), flags_text(flags_from_letters(e.flags_written)));
  }
}

}  // namespace
}  // namespace sim::thumb
