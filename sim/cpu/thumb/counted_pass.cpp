#include "counted_pass.h"

#include <algorithm>
#include <bit>

#include "semantics.h"

namespace sim::thumb {

using semantics::execute_one;

namespace {

constexpr uint64_t kNever = ~uint64_t{0};
constexpr uint64_t kWrap = uint64_t{1} << 32;

// Where the flags come from in a counting pass: a constant added to or subtracted from a value
// that moves by a step each pass (up or down), or that value subtracted from a constant (kSubFrom:
// CMP with the counter second); x is the value moving, y the constant, r the result in this pass.
using MovingFlags = PassFollower::Source;
using PassFlags = PassFollower::Flags;

// The first pass after this one (1, 2, ...) where Z, N or C differ from now, for a value moving
// by one; position() makes it the pass for a value moving by `step`, which meets only every
// step-th of those values.
uint64_t z_changes(uint32_t r, bool up) { return r == 0 ? 1 : up ? kWrap - r : r; }
uint64_t n_changes(uint32_t r, bool up) {
  const bool n = r >> 31;
  if (up) return n ? kWrap - r : uint64_t{0x80000000u} - r;
  return n ? uint64_t{r} - 0x7FFFFFFFu : uint64_t{r} + 1;
}
uint64_t position(uint64_t by_one, uint32_t step) {
  return by_one == kNever || by_one == 0 || step <= 1 ? by_one : (by_one - 1) / step + 1;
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
// V of x + y or x - y (y fixed) can change only where x or the result changes sign.
uint64_t v_changes(const MovingFlags& f) {
  const bool r_up = f.kind == MovingFlags::Kind::kSubFrom ? !f.up : f.up;
  return std::min(n_changes(f.x, f.up), n_changes(f.r, r_up));
}

uint64_t nz_condition(const PassFlags& f, bool z) {
  if (!f.nz_set || f.nz.kind == MovingFlags::Kind::kUnknown) return 0;
  if (f.nz.kind == MovingFlags::Kind::kFixed) return kNever;
  const bool r_up = f.nz.kind == MovingFlags::Kind::kSubFrom ? !f.nz.up : f.nz.up;  // y - x falls as x rises
  return position(z ? z_changes(f.nz.r, r_up) : n_changes(f.nz.r, r_up), f.nz.step);
}
uint64_t c_condition(const PassFlags& f) {
  if (!f.c_set || f.c.kind == MovingFlags::Kind::kUnknown) return 0;
  return f.c.kind == MovingFlags::Kind::kFixed ? kNever : position(c_changes(f.c), f.c.step);
}
uint64_t v_condition(const PassFlags& f) {
  if (!f.v_set || f.v.kind == MovingFlags::Kind::kUnknown) return 0;
  return f.v.kind == MovingFlags::Kind::kFixed ? kNever : position(v_changes(f.v), f.v.step);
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

PassFollower::PassFollower(const std::array<uint32_t, 15>& stride, const MovingWord* words, size_t count,
                           Following following)
    : following_(following), stride_(stride) {
  for (int i = 0; i < 15; ++i) s_[i] = stride[i];
  if (count > kMaxWords) {
    countable_ = false;
    return;
  }
  words_ = words;
  word_count_ = count;
  for (size_t i = 0; i < count; ++i) stride_now_[i] = words[i].stride;
}

// How much a register moves a pass, where its conditions can be followed: by one, or with
// `periods` by any step below 2^31, up or down; 0 otherwise.
uint32_t PassFollower::step_of(unsigned reg) const {
  const uint32_t s = s_[reg];
  if (s == 1 || s == 0xFFFFFFFFu) return 1;
  if (!following_.periods || s == 0 || s == 0x80000000u) return 0;
  return s < 0x80000000u ? s : 0u - s;
}

size_t PassFollower::word_at(uint32_t address, unsigned size) const {
  for (size_t i = 0; i < word_count_; ++i)
    if (words_[i].address == address && words_[i].size == size) return i;
  return kMaxWords;
}

bool PassFollower::touches_a_word(uint32_t address, unsigned size) const {
  for (size_t i = 0; i < word_count_; ++i) {
    const MovingWord& w = words_[i];
    if (address < w.address + w.size && w.address < address + size) return true;
  }
  return false;
}

// A load of a word the pass stores takes its move; of anything else, a fixed value. A byte or
// a halfword stored is fixed, and anything overlapping a stored word but not that word cannot
// be followed.
void PassFollower::load(uint32_t address, unsigned size, unsigned rd) {
  const size_t w = word_at(address, size);
  if ((w == kMaxWords && touches_a_word(address, size)) || (w != kMaxWords && size != 4 && stride_now_[w] != 0))
    countable_ = false;
  else
    s_[rd] = w != kMaxWords ? stride_now_[w] : 0;
}

// A store the pass before made too (else the pass is not the kind counted), moving by `stride`:
// a byte or halfword only with a fixed value.
void PassFollower::store(uint32_t address, unsigned size, uint32_t stride) {
  const size_t w = word_at(address, size);
  if (w == kMaxWords || (size != 4 && stride != 0)) countable_ = false;
  else stride_now_[w] = stride;
}

// An addition or subtraction of a and b (b: register `b_reg`, 15 for a constant): all four
// flags, following whichever of the two moves by a step it can follow while the other stays.
void PassFollower::arithmetic_flags(Source::Kind kind, unsigned a_reg, uint32_t a, unsigned b_reg, uint32_t b,
                                    uint32_t r) {
  flags_.nz_set = flags_.c_set = flags_.v_set = true;
  const bool a_moves = moves(a_reg), b_moves = moves(b_reg);
  MovingFlags source{MovingFlags::Kind::kUnknown};
  if (!a_moves && !b_moves) {
    source = MovingFlags{};
  } else if (a_moves && !b_moves && step_of(a_reg) != 0) {
    source = {kind, s_[a_reg] < 0x80000000u, step_of(a_reg), a, b, r};
  } else if (b_moves && !a_moves && step_of(b_reg) != 0) {  // a + x, a - x
    source = {kind == MovingFlags::Kind::kSub ? MovingFlags::Kind::kSubFrom : kind, s_[b_reg] < 0x80000000u,
              step_of(b_reg), b, a, r};
  }
  flags_.nz = flags_.c = flags_.v = source;
  flags_.v_fixed = source.kind == MovingFlags::Kind::kFixed;
}

// An operation that takes these registers and, moving, cannot be followed: only with fixed
// inputs (and a fixed carry where it reads it) does it give a fixed result.
void PassFollower::fixed_inputs(std::initializer_list<unsigned> regs, bool reads_carry) {
  for (unsigned r : regs)
    if (moves(r)) countable_ = false;
  if (reads_carry && (!flags_.c_set || flags_.c.kind != MovingFlags::Kind::kFixed)) countable_ = false;
}

[[gnu::always_inline]] inline Step PassFollower::step_here(Core& core, Memory& memory, const Decoded& d) {
  if (!countable_) return execute_one(core, memory, d);
  const Core in = core;
  const Step step = execute_one(core, memory, d);
  if (step != Step::kDone) return step;
  const bool stack_op = d.op == Op::kPush || d.op == Op::kPop || d.op == Op::kAdjustSp;
  if (in.itstate != 0 || !(followed(d) || (following_.periods && stack_op))) countable_ = false;
  else follow(in, d);
  return step;
}

[[gnu::always_inline]] inline void PassFollower::follow(const Core& in, const Decoded& d) {
  auto& s = s_;
  auto fixed_arithmetic_flags = [&] { arithmetic_flags(MovingFlags::Kind::kFixed, 15, 0, 15, 0, 0); };
  // N and Z from fixed values; C and V left as they were.
  auto fixed_nz = [&] {
    flags_.nz_set = true;
    flags_.nz = MovingFlags{};
  };
  // C from a shifter, which may pass the incoming carry on: fixed only if that was.
  auto shifter_c = [&] {
    const bool was_fixed = flags_.c_set && flags_.c.kind == MovingFlags::Kind::kFixed;
    flags_.c_set = true;
    flags_.c = was_fixed ? MovingFlags{} : MovingFlags{MovingFlags::Kind::kUnknown};
  };
  // Data processing opcodes that set all four flags (the arithmetic ones); the logical ones set N
  // and Z, and C from the shifter.
  auto arithmetic = [](unsigned op) { return op == 8 || op == 10 || op == 11 || op == 13 || op == 14; };
  switch (d.op) {
    case Op::kNop:
    case Op::kAdjustSp:  // SP moves as much as before: by nothing, where it is used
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
      const uint32_t r = d.sub ? in.r[d.rn] - y : in.r[d.rn] + y;
      arithmetic_flags(d.sub ? MovingFlags::Kind::kSub : MovingFlags::Kind::kAdd, d.rn, in.r[d.rn], d.flag ? 15u : d.rm,
                       y, r);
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
        countable_ = false;
        break;
      }
      const uint32_t address = in.r[d.rn] + d.imm;
      if (d.flag) load(address, d.size, d.rd);
      else store(address, d.size, s[d.rd]);
      break;
    }
    case Op::kLdStReg16:
      if (moves(d.rn) || moves(d.rm) || word_count_ != 0) countable_ = false;
      else s[d.rd] = 0;
      break;
    case Op::kLdSt32:
      if (moves(d.rn) || (d.sub == 2 && moves(d.rm)) || word_count_ != 0) countable_ = false;
      else s[d.rd] = 0;
      break;
    case Op::kPush: {  // the registers listed, lowest first, below SP
      if (moves(13) || (d.imm & 0xA000u) != 0) {
        countable_ = false;
        break;
      }
      uint32_t address = in.r[13] - 4u * static_cast<uint32_t>(std::popcount(d.imm & 0xFFFFu));
      for (unsigned r = 0; r < 15; ++r)
        if ((d.imm >> r & 1u) != 0) store(address, 4, s[r]), address += 4;
      break;
    }
    case Op::kPop: {  // and back, PC last: to where it was every pass
      if (moves(13) || (d.imm & 0x2000u) != 0) {
        countable_ = false;
        break;
      }
      uint32_t address = in.r[13];
      for (unsigned r = 0; r < 16; ++r) {
        if ((d.imm >> r & 1u) == 0) continue;
        load(address, 4, r);
        if (r == 15 && s[15] != 0) countable_ = false;
        address += 4;
      }
      s[15] = 0;
      break;
    }
    case Op::kBranch:
      if (d.flag) s[14] = 0;
      break;
    case Op::kBx:
      if (moves(d.rm)) countable_ = false;
      if (d.flag) s[14] = 0;
      break;
    case Op::kBranchCond:
      same_ = std::min(same_, condition_changes(flags_, d.sub));
      break;
    case Op::kCbz:
      if (moves(d.rn)) {
        if (step_of(d.rn) == 0) countable_ = false;
        else same_ = std::min(same_, position(z_changes(in.r[d.rn], s[d.rn] < 0x80000000u), step_of(d.rn)));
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
      countable_ = false;
      break;
  }
}

Step PassFollower::step(Core& core, Memory& memory, const Decoded& d) { return step_here(core, memory, d); }

void PassFollower::enter(uint32_t frame_sp) {
  if (!countable_) return;
  if (!following_.periods || moves(13)) {
    countable_ = false;
    return;
  }
  constexpr unsigned kStacked[6] = {0, 1, 2, 3, 12, 14};
  for (unsigned i = 0; i < 6; ++i) store(frame_sp + 4 * i, 4, s_[kStacked[i]]);
  store(frame_sp + 24, 4, 0);  // the return address: the same block every pass
  // The xPSR holds the flags: the same word while none of them changes.
  const uint64_t flags_stay =
      std::min({nz_condition(flags_, true), nz_condition(flags_, false), c_condition(flags_), v_condition(flags_)});
  if (flags_stay == 0) countable_ = false;
  same_ = std::min(same_, flags_stay);
  store(frame_sp + 28, 4, 0);
  s_[13] = s_[14] = 0;  // the frame's address, EXC_RETURN
}

void PassFollower::leave(const Core& core) {
  if (!countable_) return;
  if (!following_.periods || moves(13)) {
    countable_ = false;
    return;
  }
  const uint32_t sp = core.r[13];
  constexpr unsigned kStacked[6] = {0, 1, 2, 3, 12, 14};
  for (unsigned i = 0; i < 6; ++i) load(sp + 4 * i, 4, kStacked[i]);
  load(sp + 24, 4, 15);  // back to the same block every pass
  const uint32_t pc_moves = s_[15];
  s_[15] = 0;
  load(sp + 28, 4, 15);  // the flags, as they were stacked
  if (pc_moves != 0 || s_[15] != 0) countable_ = false;
  s_[15] = 0;
  flags_.nz_set = flags_.c_set = flags_.v_set = true;
  flags_.nz = flags_.c = flags_.v = MovingFlags{};
  flags_.v_fixed = true;
  s_[13] = 0;
}

uint64_t PassFollower::same_path_passes() const {
  // Passes repeat alike only if the pass moves every register and stored word as much as the
  // one before did.
  if (!countable_) return 0;
  for (int i = 0; i < 15; ++i)
    if (s_[i] != stride_[i]) return 0;
  for (size_t i = 0; i < word_count_; ++i)
    if (stride_now_[i] != words_[i].stride) return 0;
  return same_;
}

CountedPass counted_pass(Core& core, Memory& memory, const Decoded* instructions, const uint32_t* addresses,
                         size_t count, const std::array<uint32_t, 15>& stride, const MovingWords& words) {
  CountedPass result;
  PassFollower follower(stride, words.word.data(), words.count, Following{});
  for (size_t i = 0; i < count; ++i) {
    if (core.r[15] != addresses[i]) {
      result.executed = i;
      return result;
    }
    const Step step = follower.step_here(core, memory, instructions[i]);
    if (step != Step::kDone) {
      result.executed = i;
      result.stopped = step;
      return result;
    }
  }
  result.executed = count;
  result.same_path_passes = follower.same_path_passes();
  return result;
}

}  // namespace sim::thumb
