#include "counted_pass.h"

#include <algorithm>

#include "semantics.h"

namespace sim::thumb {

using semantics::execute_one;

namespace {

constexpr uint64_t kNever = ~uint64_t{0};
constexpr uint64_t kWrap = uint64_t{1} << 32;

// Where the flags come from in a counting pass: a constant added to or subtracted from a value
// that moves by one each pass (up or down), or that value subtracted from a constant (kSubFrom:
// CMP with the counter second); x is the value moving, y the constant, r the result in this pass.
struct MovingFlags {
  enum class Kind { kFixed, kAdd, kSub, kSubFrom, kUnknown } kind = Kind::kFixed;
  uint32_t x = 0, y = 0, r = 0;
  bool up = false;  // x moves up, else down
};

// The first pass after this one (1, 2, ...) where Z, N or C differ from now.
uint64_t z_changes(uint32_t r, bool up) { return r == 0 ? 1 : up ? kWrap - r : r; }
uint64_t n_changes(uint32_t r, bool up) {
  const bool n = r >> 31;
  if (up) return n ? kWrap - r : uint64_t{0x80000000u} - r;
  return n ? uint64_t{r} - 0x7FFFFFFFu : uint64_t{r} + 1;
}
// C is x >= t (unsigned) as x moves: t = y for a subtraction, 2^32 - y for an addition; for y - x
// it is x <= y.
uint64_t c_changes(const MovingFlags& f) {
  if (f.kind == MovingFlags::Kind::kSubFrom) {
    if (f.y == 0xFFFFFFFFu) return kNever;  // always a carry
    const bool c = f.x <= f.y;
    if (f.up) return c ? uint64_t{f.y} - f.x + 1 : kWrap - f.x;
    return c ? uint64_t{f.x} + 1 : uint64_t{f.x} - f.y;
  }
  uint64_t t = f.y;
  if (f.kind == MovingFlags::Kind::kAdd) {
    if (f.y == 0) return kNever;  // never a carry
    t = kWrap - f.y;
  }
  if (t == 0) return kNever;  // always a carry
  const bool c = f.x >= t;
  if (f.up) return c ? kWrap - f.x : t - f.x;
  return c ? f.x - t + 1 : uint64_t{f.x} + 1;
}

// What a counting pass knows of each flag: whether the pass itself has set it, and from what
// (N and Z from the result in `nz`, C from `c`; V only whether it is fixed).
struct PassFlags {
  bool nz_set = false, c_set = false, v_set = false;
  MovingFlags nz, c;
  bool v_fixed = true;
};

uint64_t nz_condition(const PassFlags& f, bool z) {
  if (!f.nz_set || f.nz.kind == MovingFlags::Kind::kUnknown) return 0;
  if (f.nz.kind == MovingFlags::Kind::kFixed) return kNever;
  const bool r_up = f.nz.kind == MovingFlags::Kind::kSubFrom ? !f.nz.up : f.nz.up;  // y - x falls as x rises
  return z ? z_changes(f.nz.r, r_up) : n_changes(f.nz.r, r_up);
}
uint64_t c_condition(const PassFlags& f) {
  if (!f.c_set || f.c.kind == MovingFlags::Kind::kUnknown) return 0;
  return f.c.kind == MovingFlags::Kind::kFixed ? kNever : c_changes(f.c);
}
bool nzv_fixed(const PassFlags& f) {
  return f.nz_set && f.v_set && f.v_fixed && f.nz.kind == MovingFlags::Kind::kFixed;
}

// The first later pass where condition `cond` may differ; 0 when it cannot be told.
uint64_t condition_changes(const PassFlags& f, unsigned cond) {
  switch (cond >> 1) {
    case 0: return nz_condition(f, true);                         // EQ, NE
    case 1: return c_condition(f);                                // CS, CC
    case 2: return nz_condition(f, false);                        // MI, PL
    case 3: return f.v_set && f.v_fixed ? kNever : 0;             // VS, VC
    case 4: return std::min(c_condition(f), nz_condition(f, true));  // HI, LS
    case 5:                                                       // GE, LT
    case 6: return nzv_fixed(f) ? kNever : 0;                     // GT, LE
    default: return kNever;                                       // AL
  }
}

// The instructions the analysis follows through a pass, whatever the registers hold: the rest
// (stores other than of a word, multiple transfers, IT, SP arithmetic, ...) end it.
bool followed(const Decoded& d) {
  switch (d.op) {
    case Op::kNop:
    case Op::kLdrLiteral:
    case Op::kImm8:
    case Op::kAddSub3:
    case Op::kMovHigh:
    case Op::kAddHigh:
    case Op::kLdStImm:
    case Op::kBranch:
    case Op::kBx:
    case Op::kBranchCond:
    case Op::kCbz:
    case Op::kDpImm:
    case Op::kDpReg:
    case Op::kShiftImm:
    case Op::kExtend16:
    case Op::kExtend32:
    case Op::kClz:
    case Op::kDp16:
    case Op::kShiftReg:
    case Op::kMul:
    case Op::kMovw:
    case Op::kMovt:
    case Op::kAddw:
    case Op::kSubw: return true;
    case Op::kLdStReg16: return d.sub >= 3;  // loads only
    case Op::kLdSt32: return d.flag;
    default: return false;
  }
}

}  // namespace

bool may_count(const Decoded* instructions, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (!followed(instructions[i])) return false;
  return true;
}

CountedPass counted_pass(Core& core, Memory& memory, const Decoded* instructions, const uint32_t* addresses,
                         size_t count, const std::array<uint32_t, 15>& stride, const MovingWords& words) {
  CountedPass result;
  // The words the pass stores: how each moves, as it was at the start of the pass and as the
  // pass has left it so far.
  MovingWords word_now = words;
  auto word_at = [&](uint32_t address) -> MovingWord* {
    for (size_t i = 0; i < word_now.count; ++i)
      if (word_now.word[i].address == address) return &word_now.word[i];
    return nullptr;
  };
  auto touches_a_word = [&](uint32_t address, uint32_t size) {
    for (const MovingWord& w : word_now)
      if (address < w.address + 4 && w.address < address + size) return true;
    return false;
  };
  std::array<uint32_t, 16> s{};  // each register's move per pass, here in the pass
  for (int i = 0; i < 15; ++i) s[i] = stride[i];
  PassFlags flags;
  bool countable = true;
  uint64_t same = kNever;
  auto moves = [&](unsigned reg) { return reg != 15 && s[reg] != 0; };
  // An addition or subtraction of a and b (b: register `b_reg`, 15 for a constant): all four
  // flags, following whichever of the two moves by one while the other stays.
  auto by_one = [&](unsigned reg) { return s[reg] == 1 || s[reg] == 0xFFFFFFFFu; };
  auto arithmetic_flags = [&](MovingFlags::Kind kind, unsigned a_reg, uint32_t a, unsigned b_reg, uint32_t b,
                              uint32_t r) {
    flags.nz_set = flags.c_set = flags.v_set = true;
    const bool a_moves = moves(a_reg), b_moves = moves(b_reg);
    MovingFlags source{MovingFlags::Kind::kUnknown};
    if (!a_moves && !b_moves) {
      source = MovingFlags{};
    } else if (a_moves && !b_moves && by_one(a_reg)) {
      source = {kind, a, b, r, s[a_reg] == 1};
    } else if (b_moves && !a_moves && by_one(b_reg)) {  // a + x, a - x
      source = {kind == MovingFlags::Kind::kSub ? MovingFlags::Kind::kSubFrom : kind, b, a, r, s[b_reg] == 1};
    }
    flags.nz = flags.c = source;
    flags.v_fixed = source.kind == MovingFlags::Kind::kFixed;
  };
  auto fixed_arithmetic_flags = [&] { arithmetic_flags(MovingFlags::Kind::kFixed, 15, 0, 15, 0, 0); };
  // N and Z from fixed values; C and V left as they were.
  auto fixed_nz = [&] {
    flags.nz_set = true;
    flags.nz = MovingFlags{};
  };
  // C from a shifter, which may pass the incoming carry on: fixed only if that was.
  auto shifter_c = [&] {
    const bool was_fixed = flags.c_set && flags.c.kind == MovingFlags::Kind::kFixed;
    flags.c_set = true;
    flags.c = was_fixed ? MovingFlags{} : MovingFlags{MovingFlags::Kind::kUnknown};
  };
  // An operation that takes these registers and, moving, cannot be followed: only with fixed
  // inputs (and a fixed carry where it reads it) does it give a fixed result.
  auto fixed_inputs = [&](std::initializer_list<unsigned> regs, bool reads_carry) {
    for (unsigned r : regs)
      if (moves(r)) countable = false;
    if (reads_carry && (!flags.c_set || flags.c.kind != MovingFlags::Kind::kFixed)) countable = false;
  };
  // Data processing opcodes that set all four flags (the arithmetic ones); the logical ones set N
  // and Z, and C from the shifter.
  auto arithmetic = [](unsigned op) { return op == 8 || op == 10 || op == 11 || op == 13 || op == 14; };
  for (size_t i = 0; i < count; ++i) {
    if (core.r[15] != addresses[i]) {
      result.executed = i;
      return result;
    }
    const Decoded& d = instructions[i];
    const Core in = core;
    const Step step = execute_one(core, memory, d);
    if (step != Step::kDone) {
      result.executed = i;
      result.stopped = step;
      return result;
    }
    if (!countable) continue;
    if (in.itstate != 0 || !followed(d)) {
      countable = false;
      continue;
    }
    switch (d.op) {
      case Op::kNop:
        break;
      case Op::kLdrLiteral:
        s[d.rd] = 0;
        break;
      case Op::kImm8:
        if (d.sub == 0) {  // MOVS: N and Z
          s[d.rd] = 0;
          fixed_nz();
        } else {
          const uint32_t r = d.sub == 2 ? in.r[d.rd] + d.imm : in.r[d.rd] - d.imm;
          arithmetic_flags(d.sub == 2 ? MovingFlags::Kind::kAdd : MovingFlags::Kind::kSub, d.rd, in.r[d.rd], 15, d.imm,
                           r);
        }
        break;
      case Op::kAddSub3: {
        const uint32_t y = d.flag ? d.imm : in.r[d.rm];
        arithmetic_flags(d.sub ? MovingFlags::Kind::kSub : MovingFlags::Kind::kAdd, d.rn, in.r[d.rn], d.flag ? 15u : d.rm,
                         y, core.r[d.rd]);
        s[d.rd] = d.sub ? s[d.rn] - (d.flag ? 0 : s[d.rm]) : s[d.rn] + (d.flag ? 0 : s[d.rm]);
        break;
      }
      case Op::kMovHigh:
        s[d.rd] = d.rm == 15 ? 0 : s[d.rm];
        break;
      case Op::kAddHigh:
        s[d.rd] += d.rm == 15 ? 0 : s[d.rm];
        break;
      case Op::kLdStImm: {
        if (moves(d.rn)) {
          countable = false;
          break;
        }
        const uint32_t address = in.r[d.rn] + d.imm;
        MovingWord* w = d.size == 4 ? word_at(address) : nullptr;
        if (w == nullptr && touches_a_word(address, d.size)) {
          countable = false;
        } else if (d.flag) {
          s[d.rd] = w != nullptr ? w->stride : 0;
        } else if (w == nullptr) {
          countable = false;  // a store the pass before did not make
        } else {
          w->stride = s[d.rd];
        }
        break;
      }
      case Op::kLdStReg16:
        if (moves(d.rn) || moves(d.rm) || words.count != 0) countable = false;
        else s[d.rd] = 0;
        break;
      case Op::kLdSt32:
        if (moves(d.rn) || (d.sub == 2 && moves(d.rm)) || words.count != 0) countable = false;
        else s[d.rd] = 0;
        break;
      case Op::kBranch:
        if (d.flag) s[14] = 0;
        break;
      case Op::kBx:
        if (moves(d.rm)) countable = false;
        if (d.flag) s[14] = 0;
        break;
      case Op::kBranchCond:
        same = std::min(same, condition_changes(flags, d.sub));
        break;
      case Op::kCbz:
        if (moves(d.rn)) {
          if (s[d.rn] != 1 && s[d.rn] != 0xFFFFFFFFu) countable = false;
          else same = std::min(same, z_changes(in.r[d.rn], s[d.rn] == 1));
        }
        break;
      case Op::kDpImm:
      case Op::kDpReg:
        fixed_inputs({d.rn, d.op == Op::kDpReg ? d.rm : 15u}, d.sub == 10 || d.sub == 11);
        if (d.rd != 15) s[d.rd] = 0;
        if (d.setflags && arithmetic(d.sub)) fixed_arithmetic_flags();
        if (d.setflags && !arithmetic(d.sub)) fixed_nz(), shifter_c();
        break;
      case Op::kShiftImm:  // N, Z, C
      case Op::kExtend16:
      case Op::kExtend32:
      case Op::kClz:
        fixed_inputs({d.rm}, false);
        s[d.rd] = 0;
        if (d.op == Op::kShiftImm) fixed_nz(), shifter_c();
        break;
      case Op::kDp16:
        if (d.sub == 10 || d.sub == 11) {  // CMP, CMN: either register may be the counter
          const uint32_t r = d.sub == 10 ? in.r[d.rd] - in.r[d.rm] : in.r[d.rd] + in.r[d.rm];
          arithmetic_flags(d.sub == 10 ? MovingFlags::Kind::kSub : MovingFlags::Kind::kAdd, d.rd, in.r[d.rd], d.rm,
                           in.r[d.rm], r);
          break;
        }
        fixed_inputs({d.rd, d.rm}, d.sub == 5 || d.sub == 6);  // ADC, SBC read the carry
        if (d.sub != 8) s[d.rd] = 0;
        if (d.sub == 5 || d.sub == 6 || d.sub == 9) {
          fixed_arithmetic_flags();  // ADC, SBC, NEG
        } else {
          fixed_nz();  // the logical ones and MUL leave C alone, the shifts set it
          if (d.sub == 2 || d.sub == 3 || d.sub == 4 || d.sub == 7) shifter_c();
        }
        break;
      case Op::kShiftReg:
      case Op::kMul:
        fixed_inputs({d.rn, d.rm}, false);
        s[d.rd] = 0;
        if (d.setflags) fixed_nz(), shifter_c();
        break;
      case Op::kMovw:
        s[d.rd] = 0;
        break;
      case Op::kMovt:
      case Op::kAddw:
      case Op::kSubw:
        fixed_inputs({d.op == Op::kMovt ? d.rd : d.rn}, false);
        s[d.rd] = 0;
        break;
      default:  // not followed (above)
        countable = false;
        break;
    }
  }
  result.executed = count;
  // Passes repeat alike only if the pass moves every register and stored word as much as the
  // one before did.
  for (int i = 0; i < 15 && countable; ++i)
    if (s[i] != stride[i]) countable = false;
  for (size_t i = 0; i < words.count && countable; ++i)
    if (word_now.word[i].stride != words.word[i].stride) countable = false;
  if (countable && same != 0) result.same_path_passes = same;
  return result;
}

}  // namespace sim::thumb
