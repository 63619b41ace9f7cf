// An instruction's shape: its operation and, for the frequent ones, the operand form their
// inner choices turn on (an opcode, an access size, load or store, whether it sets the flags,
// a register operand taken as it is). Each shape is numbered (its kind); decode() gives every
// instruction its kind, and the interpreter keeps one handler per kind, made for that shape
// alone, so that running an instruction is one call with those choices made already.
#pragma once

#include <cstdint>

#include "decode.h"

namespace sim::thumb {

struct Shape {
  Op op = Op::kUnsupported;
  uint8_t sub = 0;
  uint8_t size = 4;
  bool flag = false;
  bool setflags = false;
  bool plain = false;  // kDpReg: the second operand is rm itself (LSL #0), its carry C
};

// The shape as an instruction's own fields give it (the one the general handler works from).
constexpr Shape shape_of(const Decoded& d) {
  return {d.op, d.sub, d.size, d.flag, d.setflags, d.shift_type == 0 && d.shift == 0};
}

namespace kinds {

// Kind 0 reads its shape from the instruction; the others follow in runs, one per operation
// that is split further, then one kind for each operation that is not.
inline constexpr unsigned kGeneral = 0;
inline constexpr unsigned kDpReg = 1;                     // opcode, setflags, plain: 64
inline constexpr unsigned kDpImm = kDpReg + 64;           // opcode, setflags: 32
inline constexpr unsigned kImm8 = kDpImm + 32;            // which: 4
inline constexpr unsigned kDp16 = kImm8 + 4;              // opcode: 16
inline constexpr unsigned kLdStImm = kDp16 + 16;          // size 1, 2, 4; load: 6
inline constexpr unsigned kAddSub3 = kLdStImm + 6;        // immediate, subtract: 4
inline constexpr unsigned kLdSt32 = kAddSub3 + 4;         // addressing form, load, size 1, 2, 4: 24
inline constexpr unsigned kLdStReg16 = kLdSt32 + 24;      // form: 8
inline constexpr unsigned kBranchCond = kLdStReg16 + 8;   // condition: 16
inline constexpr unsigned kBranch = kBranchCond + 16;     // link: 2
inline constexpr unsigned kByOp = kBranch + 2;            // every operation, by its number
inline constexpr unsigned kOps = static_cast<unsigned>(Op::kLdmStm) + 1;
inline constexpr unsigned kCount = kByOp + kOps;
static_assert(kCount <= 256, "a kind fits Decoded::kind");

constexpr unsigned size_index(unsigned size) { return size == 1 ? 0 : size == 2 ? 1 : 2; }
constexpr uint8_t size_of_index(unsigned index) { return index == 0 ? 1 : index == 1 ? 2 : 4; }

}  // namespace kinds

// The kind of a shape.
constexpr unsigned kind_of(const Shape& s) {
  using namespace kinds;
  switch (s.op) {
    case Op::kDpReg: return kinds::kDpReg + ((s.sub & 15u) * 2 + s.setflags) * 2 + s.plain;
    case Op::kDpImm: return kinds::kDpImm + (s.sub & 15u) * 2 + s.setflags;
    case Op::kImm8: return kinds::kImm8 + (s.sub & 3u);
    case Op::kDp16: return kinds::kDp16 + (s.sub & 15u);
    case Op::kLdStImm: return kinds::kLdStImm + size_index(s.size) * 2 + s.flag;
    case Op::kAddSub3: return kinds::kAddSub3 + s.flag * 2 + (s.sub & 1u);
    case Op::kLdSt32: return kinds::kLdSt32 + ((s.sub & 3u) * 2 + s.flag) * 3 + size_index(s.size);
    case Op::kLdStReg16: return kinds::kLdStReg16 + (s.sub & 7u);
    case Op::kBranchCond: return kinds::kBranchCond + (s.sub & 15u);
    case Op::kBranch: return kinds::kBranch + s.flag;
    default: return kByOp + static_cast<unsigned>(s.op);
  }
}

// The shape a kind stands for: the fields its handler takes as given (the rest it reads from
// the instruction). Kind 0 stands for none.
constexpr Shape shape_of_kind(unsigned kind) {
  using namespace kinds;
  Shape s;
  if (kind >= kByOp) {
    s.op = static_cast<Op>(kind - kByOp);
  } else if (kind >= kinds::kBranch) {
    s.op = Op::kBranch, s.flag = (kind - kinds::kBranch) != 0;
  } else if (kind >= kinds::kBranchCond) {
    s.op = Op::kBranchCond, s.sub = static_cast<uint8_t>(kind - kinds::kBranchCond);
  } else if (kind >= kinds::kLdStReg16) {
    s.op = Op::kLdStReg16, s.sub = static_cast<uint8_t>(kind - kinds::kLdStReg16);
  } else if (kind >= kinds::kLdSt32) {
    const unsigned k = kind - kinds::kLdSt32;
    s.op = Op::kLdSt32, s.size = size_of_index(k % 3), s.flag = (k / 3) % 2 != 0, s.sub = static_cast<uint8_t>(k / 6);
  } else if (kind >= kinds::kAddSub3) {
    const unsigned k = kind - kinds::kAddSub3;
    s.op = Op::kAddSub3, s.flag = k / 2 != 0, s.sub = static_cast<uint8_t>(k % 2);
  } else if (kind >= kinds::kLdStImm) {
    const unsigned k = kind - kinds::kLdStImm;
    s.op = Op::kLdStImm, s.size = size_of_index(k / 2), s.flag = k % 2 != 0;
  } else if (kind >= kinds::kDp16) {
    s.op = Op::kDp16, s.sub = static_cast<uint8_t>(kind - kinds::kDp16);
  } else if (kind >= kinds::kImm8) {
    s.op = Op::kImm8, s.sub = static_cast<uint8_t>(kind - kinds::kImm8);
  } else if (kind >= kinds::kDpImm) {
    const unsigned k = kind - kinds::kDpImm;
    s.op = Op::kDpImm, s.sub = static_cast<uint8_t>(k / 2), s.setflags = k % 2 != 0;
  } else if (kind >= kinds::kDpReg) {
    const unsigned k = kind - kinds::kDpReg;
    s.op = Op::kDpReg, s.sub = static_cast<uint8_t>(k / 4), s.setflags = (k / 2) % 2 != 0, s.plain = k % 2 != 0;
  }
  return s;
}

// Every kind stands for a shape that is numbered by it again (but the by-operation kinds of
// the operations split further, which no instruction has).
constexpr bool kinds_round_trip() {
  for (unsigned k = 1; k < kinds::kCount; ++k) {
    const bool split = k >= kinds::kByOp && kind_of(Shape{shape_of_kind(k).op}) < kinds::kByOp;
    if (!split && kind_of(shape_of_kind(k)) != k) return false;
  }
  return true;
}
static_assert(kinds_round_trip(), "a kind and its shape disagree");

}  // namespace sim::thumb
