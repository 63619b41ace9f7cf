#include "register_use.h"

#include "semantics.h"

namespace sim::thumb {

using semantics::sets_flags_outside_it_only;

namespace {

constexpr uint16_t reg(unsigned r) { return static_cast<uint16_t>(1u << r); }
constexpr uint16_t kSpBit = reg(13), kLrBit = reg(14), kPcBit = reg(15);

// The 32-bit data-processing opcodes that set N and Z only, C from the shifter, and keep V.
bool logical_opcode(unsigned op) { return op <= 4; }
// ADC and SBC: the carry is an operand.
bool carry_opcode(unsigned op) { return op == 10 || op == 11; }

constexpr uint8_t kNZ = kFlagN | kFlagZ;

// The 16-bit data-processing forms, by opcode: TST, CMP, CMN write no register; NEG and MVN
// take only rm; ADC and SBC take the carry; the arithmetic ones set all four flags, the shifts
// N, Z and C (kept for an amount of 0, so they read it), the rest N and Z.
void dp16_use(const Decoded& d, bool flags_set, RegisterUse& u) {
  const unsigned op = d.sub;
  const bool compare = op == 8 || op == 10 || op == 11;
  const bool only_rm = op == 9 || op == 15;
  const bool all_flags = op == 5 || op == 6 || op == 9 || op == 10 || op == 11;
  const bool shift = op == 2 || op == 3 || op == 4 || op == 7;
  u.reads = static_cast<uint16_t>(reg(d.rm) | (only_rm ? 0 : reg(d.rd)));
  if (!compare) u.writes = reg(d.rd);
  if (op == 5 || op == 6) u.flags_read = kFlagC;
  if (flags_set) {
    u.flags_written = all_flags ? kAllFlags : shift ? kNZ | kFlagC : kNZ;
    if (shift) u.flags_read = kFlagC;
  }
}

// The carry a 32-bit data-processing operand gives a logical opcode with setflags: a rotated
// constant's top bit, a shift's last bit out (RRX: bit 0), or C kept (an unrotated constant,
// LSL #0).
uint8_t operand_carry_written(const Decoded& d) {
  if (d.op == Op::kDpImm) return d.flag ? kFlagC : 0;
  return d.shift_type == 0 && d.shift == 0 ? 0 : kFlagC;
}

}  // namespace

RegisterUse register_use(const Decoded& d, bool in_it_block) {
  RegisterUse u;
  // The 16-bit forms that keep the flags inside an IT block.
  const bool flags_set = !(in_it_block && sets_flags_outside_it_only(d));
  switch (d.op) {
    case Op::kUnsupported:
      return RegisterUse{0xFFFFu, 0xFFFFu, 0xFFFFu, true, true, true, true, kAllFlags, kAllFlags};
    case Op::kNop:
    case Op::kIt:
      break;
    case Op::kShiftImm:  // N, Z, C (kept by LSLS #0, which is MOVS): V kept
      u.reads = reg(d.rm), u.writes = reg(d.rd);
      if (flags_set) u.flags_written = d.shift_type == 0 && d.shift == 0 ? kNZ : kNZ | kFlagC;
      break;
    case Op::kAddSub3:  // all four flags
      u.reads = static_cast<uint16_t>(reg(d.rn) | (d.flag ? 0 : reg(d.rm)));
      u.writes = reg(d.rd);
      if (flags_set) u.flags_written = kAllFlags;
      break;
    case Op::kImm8:  // MOVS sets N and Z; CMP, ADDS, SUBS all four
      if (d.sub != 0) u.reads = reg(d.rd);
      if (d.sub != 1) u.writes = reg(d.rd);
      if (flags_set) u.flags_written = d.sub == 0 ? kNZ : kAllFlags;
      break;
    case Op::kDp16:
      dp16_use(d, flags_set, u);
      break;
    case Op::kAddHigh:
      u.reads = static_cast<uint16_t>(reg(d.rd) | reg(d.rm)), u.writes = reg(d.rd);
      break;
    case Op::kCmpHigh:
      u.reads = static_cast<uint16_t>(reg(d.rn) | reg(d.rm));
      u.flags_written = kAllFlags;
      break;
    case Op::kMovHigh:
      u.reads = reg(d.rm), u.writes = reg(d.rd);
      break;
    case Op::kBx:  // BLX leaves the return address, from PC, in LR
      u.reads = static_cast<uint16_t>(reg(d.rm) | (d.flag ? kPcBit : 0));
      u.writes = static_cast<uint16_t>(kPcBit | (d.flag ? kLrBit : 0));
      break;
    case Op::kLdrLiteral:
      u.reads = kPcBit, u.writes = reg(d.rd), u.reads_memory = true;
      break;
    case Op::kLdStReg16:  // forms 0-2 store
      u.reads = static_cast<uint16_t>(reg(d.rn) | reg(d.rm));
      if (d.sub < 3) u.stored = reg(d.rd), u.writes_memory = true;
      else u.writes = reg(d.rd), u.reads_memory = true;
      break;
    case Op::kLdStImm:
      u.reads = reg(d.rn);
      if (d.flag) u.writes = reg(d.rd), u.reads_memory = true;
      else u.stored = reg(d.rd), u.writes_memory = true;
      break;
    case Op::kAdr:
      u.reads = d.flag ? kSpBit : kPcBit, u.writes = reg(d.rd);
      break;
    case Op::kAdjustSp:
      u.reads = u.writes = kSpBit;
      break;
    case Op::kCbz:
      u.reads = reg(d.rn), u.writes = kPcBit;
      break;
    case Op::kExtend16:
    case Op::kClz:
    case Op::kExtend32:
      u.reads = reg(d.rm), u.writes = reg(d.rd);
      break;
    case Op::kPush:
      u.reads = u.writes = kSpBit;
      u.stored = static_cast<uint16_t>(d.imm);
      u.writes_memory = true;
      break;
    case Op::kPop:
      u.reads = kSpBit;
      u.writes = static_cast<uint16_t>(d.imm | kSpBit);
      u.reads_memory = true;
      break;
    case Op::kBranchCond:
      u.writes = kPcBit;
      u.flags_read = condition_flags(d.sub);
      break;
    case Op::kBranch:  // BL leaves the return address, from PC, in LR
      u.reads = d.flag ? kPcBit : 0;
      u.writes = static_cast<uint16_t>(kPcBit | (d.flag ? kLrBit : 0));
      break;
    case Op::kDpImm:
    case Op::kDpReg: {
      // rn 15 stands for zero (MOV, MVN); rd 15 for no destination (TST, TEQ, CMN, CMP).
      if (d.rn != 15) u.reads = reg(d.rn);
      if (d.op == Op::kDpReg) u.reads |= reg(d.rm);
      if (d.rd != 15) u.writes = reg(d.rd);
      const bool rrx = d.op == Op::kDpReg && d.shift_type == 3 && d.shift == 0;
      if (carry_opcode(d.sub) || rrx) u.flags_read = kFlagC;
      if (d.setflags) u.flags_written = logical_opcode(d.sub) ? kNZ | operand_carry_written(d) : kAllFlags;
      break;
    }
    case Op::kAddw:
    case Op::kSubw:
      u.reads = reg(d.rn), u.writes = reg(d.rd);
      break;
    case Op::kMovw:
      u.writes = reg(d.rd);
      break;
    case Op::kMovt:  // keeps the bottom half
      u.reads = u.writes = reg(d.rd);
      break;
    case Op::kShiftReg:  // N, Z, C (kept for a zero amount): V kept
    case Op::kMul:
      u.reads = static_cast<uint16_t>(reg(d.rn) | reg(d.rm)), u.writes = reg(d.rd);
      if (d.op == Op::kShiftReg && d.setflags) u.flags_read = kFlagC, u.flags_written = kNZ | kFlagC;
      break;
    case Op::kMulLong: {  // the accumulating forms read both halves too
      const auto halves = static_cast<uint16_t>(reg(d.rd) | reg(d.rd_high));
      u.reads = static_cast<uint16_t>(reg(d.rn) | reg(d.rm) | (d.flag ? halves : 0)), u.writes = halves;
      break;
    }
    case Op::kLdSt32:
      switch (d.sub) {
        case 0: u.reads = kPcBit; break;
        case 2: u.reads = static_cast<uint16_t>(reg(d.rn) | reg(d.rm)); break;
        default: u.reads = reg(d.rn); break;
      }
      if (d.writeback) u.writes = reg(d.rn);
      if (d.flag) u.writes |= reg(d.rd), u.reads_memory = true;
      else u.stored = reg(d.rd), u.writes_memory = true;
      break;
    case Op::kLdrdStrd: {
      const auto pair = static_cast<uint16_t>(reg(d.rd) | reg(d.rm));
      u.reads = reg(d.rn);
      if (d.writeback) u.writes = reg(d.rn);
      if (d.flag) u.writes |= pair, u.reads_memory = true;
      else u.stored = pair, u.writes_memory = true;
      break;
    }
    case Op::kLdmStm: {
      const auto list = static_cast<uint16_t>(d.imm);
      u.reads = reg(d.rn);
      if (d.writeback) u.writes = reg(d.rn);
      if (d.flag) u.writes |= list, u.reads_memory = true;
      else u.stored = list, u.writes_memory = true;
      break;
    }
  }
  // The flags as one: a flag kept while others are set is part of the result.
  u.writes_flags = u.flags_written != 0;
  u.reads_flags = u.flags_read != 0 || (u.writes_flags && u.flags_written != kAllFlags);
  return u;
}

}  // namespace sim::thumb
