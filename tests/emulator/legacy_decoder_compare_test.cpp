// TEMPORARY: the decode table against the decoder it replaces, over every encoding.
#include <gtest/gtest.h>

#include <sstream>

#include "legacy_decoder.h"

namespace sim::thumb {
namespace {

std::string diff(const Instruction& a, const Instruction& b) {
  std::ostringstream s;
  auto f = [&](const char* n, long x, long y) {
    if (x != y) s << n << " " << x << " vs " << y << "; ";
  };
  f("length", a.length, b.length);
  f("op", static_cast<int>(a.op), static_cast<int>(b.op));
  if (a.op != Op::kUnsupported && a.op == b.op) {
    f("rd", a.rd, b.rd), f("rn", a.rn, b.rn), f("rm", a.rm, b.rm), f("sub", a.sub, b.sub), f("size", a.size, b.size);
    f("shift_type", a.shift_type, b.shift_type), f("shift", a.shift, b.shift), f("flag", a.flag, b.flag);
    f("setflags", a.setflags, b.setflags), f("signed", a.is_signed, b.is_signed), f("pre", a.pre, b.pre);
    f("up", a.up, b.up), f("wb", a.writeback, b.writeback), f("imm", a.imm, b.imm);
  }
  f("mem.valid", a.memory.valid, b.memory.valid);
  if (a.memory.valid && b.memory.valid) {
    f("mem.base", a.memory.base, b.memory.base), f("mem.index", a.memory.index, b.memory.index);
    f("mem.offset", a.memory.offset, b.memory.offset), f("mem.shift", a.memory.shift, b.memory.shift);
    f("mem.span", a.memory.span, b.memory.span);
  }
  f("cycles", a.cost.cycles, b.cost.cycles), f("may_branch", a.cost.may_branch, b.cost.may_branch);
  f("load", a.cost.load, b.cost.load), f("store", a.cost.store, b.cost.store), f("literal", a.cost.literal, b.cost.literal);
  if (a.cost.load) f("dest", a.cost.destination, b.cost.destination), f("addr", a.cost.address_registers, b.cost.address_registers);
  f("writes", a.writes_memory, b.writes_memory), f("fp", a.fp, b.fp);
  return s.str();
}

TEST(LegacyDecoder, EveryEncodingDecodesAsBefore) {
  size_t differences = 0;
  auto check = [&](uint16_t hw1, uint16_t hw2) {
    const std::string d = diff(decode(hw1, hw2), legacy::old_decode(hw1, hw2));
    if (!d.empty() && ++differences <= 40) ADD_FAILURE() << std::hex << hw1 << " " << hw2 << ": " << d;
  };
  for (uint32_t hw = 0; hw < 0xE800u; ++hw) check(static_cast<uint16_t>(hw), 0);
  for (uint32_t hw1 = 0xE800u; hw1 <= 0xFFFFu; ++hw1)
    for (uint32_t hw2 = 0; hw2 <= 0xFFFFu; ++hw2) check(static_cast<uint16_t>(hw1), static_cast<uint16_t>(hw2));
  EXPECT_EQ(differences, 0u);
}

}  // namespace
}  // namespace sim::thumb
