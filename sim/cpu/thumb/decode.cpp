/*
 * Decodes a Thumb instruction in stages that must run in this order. The first matching table row
 * fixes the operation, access size and field layout; operands() then fills the fields, and the
 * memory reach, cycle cost and memory write are worked out from those fields. Only then does
 * permitted() decide whether the interpreter may run the instruction. A refusal clears the
 * operation and operands but keeps what was derived from them, so engine-run code is still priced
 * and watched. Nothing is kept between calls: the result depends on the two halfwords and the
 * constant table alone.
 */
#include "decode.h"

#include "decode_table.h"
#include "semantics.h"

namespace sim::thumb {
namespace {

using semantics::expand_imm;
using semantics::Result;
using semantics::sign_extend;
using table::Form;
using table::Reach;
using table::Row;

// The result is a byte, so `count` must not exceed 8; wider fields are masked by hand in
// operands().
constexpr uint8_t bits(uint32_t v, unsigned low, unsigned count) {
  return static_cast<uint8_t>((v >> low) & ((1u << count) - 1));
}
constexpr bool bit(uint32_t v, unsigned n) { return ((v >> n) & 1u) != 0; }

// The 32-bit single loads and stores: the fields every addressing form shares.
void single_transfer(uint16_t hw1, uint16_t hw2, Decoded& d) {
  d.rn = bits(hw1, 0, 4);
  d.rd = bits(hw2, 12, 4);
  d.flag = bit(hw1, 4);
  // Bits 6:5 hold the size's logarithm: 0, 1, 2 give 1, 2, 4 bytes. The value 3 gives 8, which
  // permitted() refuses.
  d.size = static_cast<uint8_t>(1u << bits(hw1, 5, 2));
  d.is_signed = bit(hw1, 8);
}

// The operand fields of `form`, from the encoding.
void operands(Form form, uint16_t hw1, uint16_t hw2, Decoded& d) {
  const uint16_t hw = hw1;
  switch (form) {
    case Form::kBare:
      break;
    case Form::kShiftImm:
      d.rd = bits(hw, 0, 3), d.rm = bits(hw, 3, 3);
      d.shift_type = bits(hw, 11, 2), d.shift = bits(hw, 6, 5);
      break;
    case Form::kAddSub3:
      d.rd = bits(hw, 0, 3), d.rn = bits(hw, 3, 3), d.rm = bits(hw, 6, 3);
      // The same three bits are a register number or a constant, so both fields get them and
      // `flag` tells which counts: 0x1C48 is ADDS r0, r1, #1, with `rm` and `imm` both 1.
      d.imm = d.rm;
      d.flag = bit(hw, 10);
      d.sub = bit(hw, 9);
      break;
    case Form::kImm8:
      d.rd = bits(hw, 8, 3), d.imm = hw & 0xFFu, d.sub = bits(hw, 11, 2);
      break;
    case Form::kDp16:
      d.rd = bits(hw, 0, 3), d.rm = bits(hw, 3, 3), d.sub = bits(hw, 6, 4);
      break;
    case Form::kHigh:
    case Form::kBx:
      d.rm = bits(hw, 3, 4);
      // Bit 7 is the register number's top bit. For BX/BLX it is the link bit instead, so `rd`
      // comes out as 0 or 8 in a well-formed encoding, and permitted() looks at its low three bits
      // only.
      d.rd = d.rn = static_cast<uint8_t>(bits(hw, 0, 3) | (bit(hw, 7) ? 8u : 0u));
      if (form == Form::kBx) d.flag = bit(hw, 7);
      break;
    case Form::kLdrLiteral:
      d.rd = bits(hw, 8, 3), d.imm = (hw & 0xFFu) * 4;
      break;
    case Form::kLdStReg16:
      d.rd = bits(hw, 0, 3), d.rn = bits(hw, 3, 3), d.rm = bits(hw, 6, 3), d.sub = bits(hw, 9, 3);
      break;
    case Form::kLdStImm16:
      d.rd = bits(hw, 0, 3), d.rn = bits(hw, 3, 3);
      // Scaled by the row's access size, which decode() must have stored already: an imm5 of 3 is
      // offset 6 for a halfword and 12 for a word.
      d.imm = bits(hw, 6, 5) * uint32_t{d.size};
      d.flag = bit(hw, 11);
      break;
    case Form::kLdStSp:
      d.rd = bits(hw, 8, 3), d.rn = 13, d.imm = (hw & 0xFFu) * 4, d.flag = bit(hw, 11);
      break;
    case Form::kAdr:
      d.rd = bits(hw, 8, 3), d.imm = (hw & 0xFFu) * 4, d.flag = bit(hw, 11);
      break;
    case Form::kAdjustSp:
      // Unsigned negation wraps, so adding `imm` modulo 2^32 subtracts: 0xB082 (SUB SP, #8) gives
      // 0xFFFFFFF8.
      d.imm = bit(hw, 7) ? -((hw & 0x7Fu) * 4) : (hw & 0x7Fu) * 4;
      break;
    case Form::kCbz:
      d.rn = bits(hw, 0, 3);
      // Bit 9 moves to bit 6 and bits 7:3 to bits 5:1, which makes an even offset from 0 to 126:
      // this branch only goes forward.
      d.imm = ((hw >> 3) & 0x40u) | ((hw >> 2) & 0x3Eu);
      d.flag = bit(hw, 11);
      break;
    case Form::kExtend16:
      d.rd = bits(hw, 0, 3), d.rm = bits(hw, 3, 3), d.sub = bits(hw, 6, 2);
      break;
    case Form::kPush:
      // LR's bit moves to its place in a 16-register mask, so that counting the mask's bits prices
      // the push and bit n always means register n.
      d.imm = (hw & 0xFFu) | (bit(hw, 8) ? 0x4000u : 0u);
      break;
    case Form::kPop:
      d.imm = (hw & 0xFFu) | (bit(hw, 8) ? 0x8000u : 0u);
      break;
    case Form::kIt:
      d.imm = hw & 0xFFu;
      break;
    case Form::kLdmStm16:
      d.rn = bits(hw, 8, 3), d.imm = hw & 0xFFu, d.flag = bit(hw, 11);
      d.sub = 1;  // increment after; the base written back unless a load overwrites it
      d.writeback = true;
      break;
    case Form::kBranchCond16:
      // The offset is in halfwords: 0xD1FE has imm8 0xFE, doubled to 0x1FC, which as a 9-bit
      // signed number is -4.
      d.sub = bits(hw, 8, 4), d.imm = sign_extend((hw & 0xFFu) << 1, 9);
      break;
    case Form::kBranch16:
      d.imm = sign_extend((hw & 0x7FFu) << 1, 12);
      break;
    case Form::kBranch32: {
      // The two J bits are stored combined with the sign, so they are undone here before the
      // offset is assembled. For F7FF FFFE, S, J1 and J2 are all 1, hence I1 and I2 are 1 and the
      // offset is -4.
      const uint32_t s = bit(hw1, 10), i1 = !(bit(hw2, 13) ^ s), i2 = !(bit(hw2, 11) ^ s);
      d.imm = sign_extend(
          (s << 24) | (i1 << 23) | (i2 << 22) | ((hw1 & 0x3FFu) << 12) | ((hw2 & 0x7FFu) << 1), 25);
      d.flag = bit(hw2, 14);
      break;
    }
    case Form::kBranchCond32: {
      const uint32_t s = bit(hw1, 10), j1 = bit(hw2, 13), j2 = bit(hw2, 11);
      d.sub = bits(hw1, 6, 4);
      // Unlike the unconditional form, J1 and J2 are used as they stand, and J2 is the higher of
      // the two.
      d.imm = sign_extend((s << 20) | (j2 << 19) | (j1 << 18) | ((hw1 & 0x3Fu) << 12) | ((hw2 & 0x7FFu) << 1),
                          21);
      break;
    }
    case Form::kDpImm: {
      d.rn = bits(hw1, 0, 4), d.rd = bits(hw2, 8, 4), d.sub = bits(hw1, 5, 4);
      const uint32_t imm12 = ((hw1 & 0x400u) << 1) | ((hw2 >> 4) & 0x700u) | (hw2 & 0xFFu);
      // ThumbExpandImm_C: a rotated constant sets the carry from its top bit, the others keep it.
      const Result with_carry_clear = expand_imm(imm12, false);
      // Expanding with both carries shows whether the constant decides the carry itself. 0x0FF
      // passes the carry through, so the results differ and `flag` is false; 0x4FF is 0xFF rotated
      // right by 9, 0x7F800000, whose carry is 0 both times, so `flag` is true.
      const Result with_carry_set = expand_imm(imm12, true);
      d.imm = with_carry_clear.value;
      d.flag = with_carry_clear.carry == with_carry_set.carry;
      d.setflags = bit(hw1, 4);
      break;
    }
    case Form::kPlainImm12:
    case Form::kPlainImm16: {
      d.rn = bits(hw1, 0, 4), d.rd = bits(hw2, 8, 4);
      const uint32_t imm12 = ((hw1 & 0x400u) << 1) | ((hw2 >> 4) & 0x700u) | (hw2 & 0xFFu);
      // In the 16-bit constant, `rn` holds its top four bits and names no register: 1 with imm12
      // 0x234 gives 0x1234.
      d.imm = form == Form::kPlainImm16 ? (uint32_t{d.rn} << 12) | imm12 : imm12;
      break;
    }
    case Form::kDpReg:
      d.rn = bits(hw1, 0, 4), d.rd = bits(hw2, 8, 4), d.rm = bits(hw2, 0, 4);
      d.sub = bits(hw1, 5, 4);
      d.shift = static_cast<uint8_t>((bits(hw2, 12, 3) << 2) | bits(hw2, 6, 2));
      d.shift_type = bits(hw2, 4, 2);
      d.setflags = bit(hw1, 4);
      break;
    case Form::kShiftReg:
      d.rd = bits(hw2, 8, 4), d.rn = bits(hw1, 0, 4), d.rm = bits(hw2, 0, 4);
      d.shift_type = bits(hw1, 5, 2);
      d.setflags = bit(hw1, 4);
      break;
    case Form::kRdRm:
      d.rd = bits(hw2, 8, 4), d.rm = bits(hw2, 0, 4);
      break;
    case Form::kExtend32:
      d.rd = bits(hw2, 8, 4), d.rm = bits(hw2, 0, 4);
      d.shift = static_cast<uint8_t>(bits(hw2, 4, 2) * 8);
      d.size = bit(hw1, 6) ? 1 : 2;
      d.is_signed = !bit(hw1, 4);
      break;
    case Form::kRdRnRm:
      d.rd = bits(hw2, 8, 4), d.rn = bits(hw1, 0, 4), d.rm = bits(hw2, 0, 4);
      break;
    case Form::kMulLong:
      d.rd = bits(hw2, 12, 4), d.rd_high = bits(hw2, 8, 4), d.rn = bits(hw1, 0, 4), d.rm = bits(hw2, 0, 4);
      d.is_signed = !bit(hw1, 5);
      d.flag = bit(hw1, 6);
      break;
    case Form::kLdStLiteral:
      single_transfer(hw1, hw2, d);
      // `sub` numbers the addressing form, 0 to 3 over these four cases; instruction_cost() and
      // permitted() test it. `imm` stays a magnitude, with its sign in `up`.
      d.sub = 0, d.up = bit(hw1, 7), d.imm = hw2 & 0xFFFu;
      break;
    case Form::kLdStImm12:
      single_transfer(hw1, hw2, d);
      d.sub = 1, d.imm = hw2 & 0xFFFu;
      break;
    case Form::kLdStRegister:
      single_transfer(hw1, hw2, d);
      d.sub = 2, d.rm = bits(hw2, 0, 4), d.shift = bits(hw2, 4, 2);
      break;
    case Form::kLdStImm8:
      single_transfer(hw1, hw2, d);
      d.sub = 3, d.imm = hw2 & 0xFFu;
      d.pre = bit(hw2, 10), d.up = bit(hw2, 9), d.writeback = bit(hw2, 8);
      break;
    case Form::kDual:
      d.rn = bits(hw1, 0, 4), d.rd = bits(hw2, 12, 4), d.rm = bits(hw2, 8, 4);
      d.pre = bit(hw1, 8), d.up = bit(hw1, 7), d.writeback = bit(hw1, 5), d.flag = bit(hw1, 4);
      d.imm = (hw2 & 0xFFu) * 4;
      break;
    case Form::kMultiple32:
      d.rn = bits(hw1, 0, 4), d.sub = bits(hw1, 7, 2);
      d.writeback = bit(hw1, 5), d.flag = bit(hw1, 4);
      d.imm = hw2;
      break;
    case Form::kCoprocessor:
      d.imm = hw2 & 0xFFu;
      d.size = bit(hw2, 8) ? 8 : 4;
      break;
  }
}

// Where the memory operand reaches; PC-relative and stack forms never reach a peripheral.
MemOperand reach(Reach reach, const Decoded& d) {
  if (reach == Reach::kNowhere || d.rn == 13 || d.rn == 15) return {};
  const int rn = d.rn;
  const auto imm = static_cast<int32_t>(d.imm);
  switch (reach) {
    case Reach::kNowhere:
      break;
    case Reach::kOffset:
      return {true, rn, -1, imm, 0, d.size};
    case Reach::kIndexedWord:
      // The span is a word even for byte and halfword accesses, because this form does not decode
      // their size.
      return {true, rn, d.rm, 0, 0, 4};
    case Reach::kIndexed:
      return {true, rn, d.rm, 0, d.shift, d.size};
    case Reach::kPrePost:
      // A post-indexed access uses the base as it is and changes it afterwards, so its offset is
      // 0.
      return {true, rn, -1, d.pre ? (d.up ? imm : -imm) : 0, 0, d.size};
    case Reach::kList: {
      const auto span = static_cast<uint32_t>(4 * __builtin_popcount(d.imm & 0xFFFFu));
      // Decrement before starts below the base: three registers span 12 bytes from offset -12.
      return {true, rn, -1, d.sub == 2 ? -static_cast<int32_t>(span) : 0, 0, span};
    }
    case Reach::kDualEx:
      // LDRD and STRD rows have P or W set; with both clear the row is one of the others sharing
      // this layout, reached as a word.
      if (!d.pre && !d.writeback) return {true, rn, -1, imm, 0, 4};
      return {true, rn, -1, d.pre ? (d.up ? imm : -imm) : 0, 0, 8};
  }
  return {};
}

// What data_processing() takes, decided from the encoding alone.
bool dp_supported(unsigned op, bool s, unsigned rd) {
  const bool compare_form = op == 0 || op == 4 || op == 8 || op == 13;  // TST, TEQ, CMN, CMP with rd 15
  switch (op) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 8:
    case 10:
    case 11:
    case 13:
    case 14:
      break;
    default:
      return false;
  }
  // With rd 15, opcode 13 is CMP if S is set and passes; with S clear it would write PC and is
  // refused.
  return rd != 15 || (compare_form && s);
}

// Whether the interpreter runs these operands of a supported row. The manual's UNPREDICTABLE
// and UNDEFINED forms (empty lists, a base written back that is also loaded, PC or SP where
// not allowed), data processing that would write PC, and the sizes and addressing forms
// execute() does not do stay with the engine.
bool permitted(const Decoded& d) {
  switch (d.op) {
    case Op::kAddHigh:
    case Op::kMovHigh:
      return d.rd < 13;
    case Op::kBx:
      return (d.rd & 7u) == 0 && d.rm != 13 && d.rm != 15;  // bits 2:0 are (0)
    case Op::kPush:
    case Op::kPop:
      return d.imm != 0;  // an empty list is undefined
    case Op::kIt:
      // A non-zero mask is also what it_block_length() requires.
      return (d.imm & 0xFu) != 0 && (d.imm & 0xF0u) != 0xF0u;  // other hints; AL's mask
    case Op::kBranchCond:
      return d.sub < 14;
    case Op::kDpImm:
    case Op::kDpReg:
      if (d.rn == 15 && d.sub != 2 && d.sub != 3) return false;  // rn 15 only for MOV, MVN
      if (d.op == Op::kDpReg && d.rm == 15) return false;
      return dp_supported(d.sub, d.setflags, d.rd);
    case Op::kAddw:
    case Op::kSubw:
      return d.rd != 15 && d.rn != 15;
    case Op::kMovw:
    case Op::kMovt:
    case Op::kClz:
    case Op::kExtend32:
      // MOVW and MOVT leave `rm` at 0, so its test passes for them. `rn` is not tested, as there
      // it is part of the constant and may be 15.
      return d.rd != 15 && d.rm != 15;
    case Op::kShiftReg:
    case Op::kMul:
      return d.rd != 15 && d.rn != 15 && d.rm != 15;
    case Op::kMulLong: {  // SP or PC anywhere, or one register for both halves: UNPREDICTABLE
      const auto usable = [](unsigned r) { return r != 13 && r != 15; };
      return usable(d.rd) && usable(d.rd_high) && usable(d.rn) && usable(d.rm) && d.rd != d.rd_high;
    }
    case Op::kLdSt32:
      if (d.size == 8 || (d.is_signed && d.size == 4) || d.rd == 15 || (d.rn == 15 && !d.flag) ||
          (!d.flag && d.is_signed))
        return false;
      // Post-indexed without writeback is undefined; writeback onto the loaded register too.
      if (d.sub == 3 && d.rn != 15) return (d.pre || d.writeback) && !(d.writeback && d.rn == d.rd);
      return true;
    case Op::kLdrdStrd:
      return d.rn != 15 && d.rd != 15 && d.rm != 15 && !(d.writeback && (d.rn == d.rd || d.rn == d.rm));
    case Op::kLdmStm: {
      // The 16-bit form returns before the writeback test below, since its `writeback` is set even
      // when a load includes the base, as in LDM r0, {r0, r1}.
      if (d.length == 2) return d.imm != 0;
      // In the mask, bit 13 is SP, 14 LR and 15 PC. Lists of fewer than two registers, with SP,
      // storing PC, or loading both LR and PC are refused.
      const uint32_t list = d.imm;
      // The base written back and also in the list: the core does not define the result.
      return (d.sub == 1 || d.sub == 2) && d.rn != 15 && __builtin_popcount(list) >= 2 &&
             !(d.writeback && (list >> d.rn & 1u)) && (list & 0x2000u) == 0 &&
             !(!d.flag && (list & 0x8000u)) && !(d.flag && (list & 0xC000u) == 0xC000u);
    }
    default:
      return true;
  }
}

}  // namespace

Instruction decode(uint16_t hw1, uint16_t hw2) {
  const unsigned len = length(hw1);
  const Row* row = len == 2 ? table::find(table::kThumb16, hw1)
                            : table::find(table::kThumb32, (uint32_t{hw1} << 16) | hw2);
  Instruction in;
  in.length = static_cast<uint8_t>(len);
  if (row == nullptr) return in;  // every encoding has a row (decode_table_test): never taken
  in.op = row->op;
  // Set before operands(), which scales some offsets by it and overwrites it for forms that encode
  // their own size.
  in.size = row->size;
  operands(row->form, hw1, len == 4 ? hw2 : 0, in);
  in.memory = reach(row->reach, in);
  in.cost = instruction_cost(row->timing, in);
  // Reads the load bit from `flag`, so it has to come before the operands are cleared below.
  in.writes_memory =
      row->writes == table::Writes::kYes || (row->writes == table::Writes::kUnlessLoad && !in.flag);
  in.fp = row->fp;
  if (in.op != Op::kUnsupported && !permitted(in)) in.op = Op::kUnsupported;
  if (in.op == Op::kUnsupported) {  // nothing of the operands is for the interpreter
    // Assigning through the base class resets only the Decoded part; memory, cost, writes_memory
    // and fp survive. The length must be put back, because the default is 2 and
    // for_each_instruction() steps by it: a 4-byte instruction would otherwise be decoded again
    // from its middle.
    static_cast<Decoded&>(in) = Decoded{};
    in.length = static_cast<uint8_t>(len);
  }
  // Computed last, so that a refused instruction gets the number of the cleared operands and not
  // that of its original operation.
  in.kind = static_cast<uint8_t>(kind_of(shape_of(in)));
  return in;
}

}  // namespace sim::thumb
