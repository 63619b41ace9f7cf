// The Thumb-2 encodings as one table, in the manner of QEMU's t16.decode/t32.decode: each row a
// pattern (mask and match over the instruction's bits; hw1 in the top half of a 32-bit one),
// the operation, how its operand fields are laid out, its timing class (cycle_cost.h), where
// its memory operand reaches, whether it may write memory, and whether it is floating point.
// The first row that matches an encoding is its row (ARMv7-M Architecture Reference Manual,
// A5: the encoding tables, in the order they are read there); every encoding has one.
//
// Rows whose operation is kUnsupported are instructions only the engine runs, listed for their
// timing, memory operand and memory write. The interpreter also leaves to the engine the forms
// of a supported row that the manual makes UNPREDICTABLE or UNDEFINED (decode.cpp, permitted()).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "cycle_cost.h"
#include "decode.h"

namespace sim::thumb::table {

// How a row's operand fields are laid out in the encoding (ARMv7-M ARM, A6/A7 encodings).
enum class Form : uint8_t {
  kBare,  // no operands
  // 16-bit
  kShiftImm,      // rd 2:0, rm 5:3, shift 10:6, shift type 12:11
  kAddSub3,       // rd 2:0, rn 5:3, rm (or imm3) 8:6, immediate 10, subtract 9
  kImm8,          // rd 10:8, imm8, which 12:11
  kDp16,          // rd 2:0, rm 5:3, opcode 9:6
  kHigh,          // rd = rn 7,2:0, rm 6:3
  kBx,            // rm 6:3, link 7 (and rd 7,2:0, which must be 0)
  kLdrLiteral,    // rd 10:8, imm8 * 4
  kLdStReg16,     // rd 2:0, rn 5:3, rm 8:6, form 11:9
  kLdStImm16,     // rd 2:0, rn 5:3, imm5 * the row's size, load 11
  kLdStSp,        // rd 10:8, imm8 * 4 from SP, load 11
  kAdr,           // rd 10:8, imm8 * 4, from SP 11
  kAdjustSp,      // imm7 * 4, subtract 7
  kCbz,           // rn 2:0, i:imm5 * 2, non-zero 11
  kExtend16,      // rd 2:0, rm 5:3, which 7:6
  kPush,          // register list 7:0, LR 8
  kPop,           // register list 7:0, PC 8
  kIt,            // firstcond and mask 7:0
  kLdmStm16,      // rn 10:8, register list 7:0, load 11
  kBranchCond16,  // cond 11:8, imm8 * 2
  kBranch16,      // imm11 * 2
  // 32-bit
  kBranch32,      // S:I1:I2:imm10:imm11 * 2, link hw2 14
  kBranchCond32,  // cond hw1 9:6, S:J2:J1:imm6:imm11 * 2
  kDpImm,         // opcode hw1 8:5, S hw1 4, rn, rd, ThumbExpandImm(i:imm3:imm8)
  kPlainImm12,    // rn, rd, i:imm3:imm8
  kPlainImm16,    // rd, imm4:i:imm3:imm8
  kDpReg,         // opcode hw1 8:5, S hw1 4, rn, rd, rm, shift type and imm3:imm2
  kShiftReg,      // type hw1 6:5, S hw1 4, rn, rd, rm
  kRdRm,          // rd hw2 11:8, rm hw2 3:0
  kExtend32,      // rd, rm, rotation hw2 5:4, byte hw1 6, unsigned hw1 4
  kRdRnRm,        // rd hw2 11:8, rn hw1 3:0, rm hw2 3:0
  kMulLong,       // rdlo hw2 15:12, rdhi hw2 11:8, rn, rm, unsigned hw1 5, accumulate hw1 6
  kLdStLiteral,   // rt, U hw1 7, imm12 (size, signed, load as kLdStImm12)
  kLdStImm12,     // rn, rt, imm12, size hw1 6:5, signed hw1 8, load hw1 4
  kLdStRegister,  // rn, rt, rm, shift hw2 5:4 (size, signed, load as kLdStImm12)
  kLdStImm8,      // rn, rt, imm8, P U W hw2 10:8 (size, signed, load as kLdStImm12)
  kDual,          // rn, rt hw2 15:12, rt2 hw2 11:8, imm8 * 4, P U W L hw1 8,7,5,4
  kMultiple32,    // rn, mode hw1 8:7, W hw1 5, L hw1 4, register list hw2
  kCoprocessor,   // imm8 (words moved), double hw2 8
};

// Where a row's memory operand reaches (MemOperand), from its decoded operands; none when the
// base is SP or PC.
enum class Reach : uint8_t {
  kNowhere,
  kOffset,           // rn + imm, `size` bytes
  kIndexedWord,      // rn + rm, a word's span (the 16-bit register forms)
  kIndexed,          // rn + (rm << shift), `size` bytes
  kPrePost,          // rn +/- imm if pre-indexed, else rn; `size` bytes
  kList,             // the registers of `imm` from rn up, or down to it (mode 2: decrement before)
  kDualEx,           // LDRD/STRD (rn +/- imm if pre-indexed, 8 bytes) or an exclusive (rn + imm, a word)
};

// Whether an instruction may write memory; kUnlessLoad: when its L bit (`flag`) is clear.
enum class Writes : uint8_t { kNo, kYes, kUnlessLoad };

struct Row {
  uint32_t mask, match;
  Op op;
  Form form;
  Timing timing;
  Reach reach = Reach::kNowhere;
  Writes writes = Writes::kNo;
  uint8_t size = 4;  // the access size, for a form whose row fixes it (kLdStImm16)
  bool fp = false;
};

// A 32-bit pattern from its halfwords' masks or matches.
constexpr uint32_t w(uint32_t hw1, uint32_t hw2) { return (hw1 << 16) | hw2; }

using enum Form;
using enum Timing;
using enum Reach;
using enum Writes;
// An instruction only the engine runs: listed for its timing, memory operand and memory write.
inline constexpr Op kEngineOnly = Op::kUnsupported;

// clang-format off
// 16-bit encodings (A5.2), over hw1.
inline constexpr auto kThumb16 = std::to_array<Row>({
    {0xF800, 0x1800, Op::kAddSub3, kAddSub3, kOne},                                 // ADD, SUB (register, 3-bit immediate)
    {0xE000, 0x0000, Op::kShiftImm, kShiftImm, kOne},                               // LSL, LSR, ASR (immediate)
    {0xE000, 0x2000, Op::kImm8, kImm8, kOne},                                       // MOV, CMP, ADD, SUB (8-bit immediate)
    {0xFC00, 0x4000, Op::kDp16, kDp16, kOne},                                       // data processing, MULS
    {0xFF00, 0x4400, Op::kAddHigh, kHigh, kBranchIfPc},
    {0xFF00, 0x4500, Op::kCmpHigh, kHigh, kOne},
    {0xFF00, 0x4600, Op::kMovHigh, kHigh, kBranchIfPc},
    {0xFF00, 0x4700, Op::kBx, kBx, kBranch},                                        // BX, BLX (register)
    {0xF800, 0x4800, Op::kLdrLiteral, kLdrLiteral, kLiteralLoad},
    {0xFC00, 0x5000, Op::kLdStReg16, kLdStReg16, kStore, kIndexedWord, kYes},       // STR, STRH (register)
    {0xFE00, 0x5400, Op::kLdStReg16, kLdStReg16, kStore, kIndexedWord, kYes},       // STRB (register)
    {0xF000, 0x5000, Op::kLdStReg16, kLdStReg16, kLoadIndexed, kIndexedWord, kNo},  // LDRSB LDR LDRH LDRB LDRSH
    {0xF800, 0x6000, Op::kLdStImm, kLdStImm16, kStore, kOffset, kYes, 4},           // STR (immediate)
    {0xF800, 0x6800, Op::kLdStImm, kLdStImm16, kLoad, kOffset, kNo, 4},             // LDR (immediate)
    {0xF800, 0x7000, Op::kLdStImm, kLdStImm16, kStore, kOffset, kYes, 1},           // STRB
    {0xF800, 0x7800, Op::kLdStImm, kLdStImm16, kLoad, kOffset, kNo, 1},             // LDRB
    {0xF800, 0x8000, Op::kLdStImm, kLdStImm16, kStore, kOffset, kYes, 2},           // STRH
    {0xF800, 0x8800, Op::kLdStImm, kLdStImm16, kLoad, kOffset, kNo, 2},             // LDRH
    {0xF800, 0x9000, Op::kLdStImm, kLdStSp, kStore, kNowhere, kYes},                // STR (SP-relative)
    {0xF800, 0x9800, Op::kLdStImm, kLdStSp, kLoad, kNowhere, kNo},                  // LDR (SP-relative)
    {0xF000, 0xA000, Op::kAdr, kAdr, kOne},                                         // ADR, ADD rd, SP, #imm
    {0xFF00, 0xB000, Op::kAdjustSp, kAdjustSp, kOne},                               // ADD, SUB SP, SP, #imm
    {0xF500, 0xB100, Op::kCbz, kCbz, kBranch},                                      // CBZ, CBNZ
    {0xFF00, 0xB200, Op::kExtend16, kExtend16, kOne},                               // SXTH, SXTB, UXTH, UXTB
    {0xFE00, 0xB400, Op::kPush, kPush, kListStore, kNowhere, kYes},
    {0xFE00, 0xBC00, Op::kPop, kPop, kListLoad, kNowhere, kNo},
    {0xFFFF, 0xBF00, Op::kNop, kBare, kOne},
    {0xFF00, 0xBF00, Op::kIt, kIt, kOne},                                           // IT (and the other hints)
    {0xF000, 0xB000, kEngineOnly, kBare, kOne},                                     // CPS, REV, BKPT
    {0xF800, 0xC000, Op::kLdmStm, kLdmStm16, kListStore, kList, kYes},              // STMIA
    {0xF800, 0xC800, Op::kLdmStm, kLdmStm16, kListLoad, kList, kNo},                // LDMIA
    {0xFE00, 0xDE00, kEngineOnly, kBare, kOne},                                     // UDF, SVC
    {0xF000, 0xD000, Op::kBranchCond, kBranchCond16, kBranch},                      // B<cond>
    {0xF800, 0xE000, Op::kBranch, kBranch16, kBranch},                              // B
});

// 32-bit encodings (A5.3), over hw1:hw2.
inline constexpr auto kThumb32 = std::to_array<Row>({
    // Load and store multiple, dual, exclusive; table branch (A5.3.5, A5.3.6)
    {w(0xFE50, 0), w(0xE810, 0), Op::kLdmStm, kMultiple32, kListLoad, kList, kNo},                             // LDM, POP.W
    {w(0xFE50, 0), w(0xE800, 0), Op::kLdmStm, kMultiple32, kListStore, kList, kYes},                           // STM, PUSH.W
    {w(0xFFF0, 0xFFE0), w(0xE8D0, 0xF000), kEngineOnly, kDual, kTableBranch, kDualEx, kUnlessLoad},            // TBB, TBH
    {w(0xFFF0, 0x00E0), w(0xE8D0, 0x0040), kEngineOnly, kDual, kLoad, kDualEx, kUnlessLoad},                   // LDREXB, LDREXH
    {w(0xFFF0, 0), w(0xE850, 0), kEngineOnly, kDual, kLoad, kDualEx, kUnlessLoad},                             // LDREX
    {w(0xFFF0, 0), w(0xE840, 0), kEngineOnly, kDual, kExclusiveStore, kDualEx, kUnlessLoad},                   // STREX
    {w(0xFFF0, 0), w(0xE8C0, 0), kEngineOnly, kDual, kExclusiveStore, kDualEx, kUnlessLoad},                   // STREXB, STREXH
    {w(0xFF40, 0), w(0xE940, 0), Op::kLdrdStrd, kDual, kDualTransfer, kDualEx, kUnlessLoad},                   // pre-indexed
    {w(0xFF60, 0), w(0xE860, 0), Op::kLdrdStrd, kDual, kDualTransfer, kDualEx, kUnlessLoad},                   // post-indexed
    {w(0xFE40, 0), w(0xE840, 0), kEngineOnly, kDual, kDualTransfer, kDualEx, kUnlessLoad},
    // Data processing, shifted register (A5.3.11)
    {w(0xFE00, 0x8000), w(0xEA00, 0), Op::kDpReg, kDpReg, kOne},
    {w(0xFE00, 0), w(0xEA00, 0), kEngineOnly, kBare, kOne},
    // Coprocessor (A5.3.18): the VFP instructions are those on CP10 and CP11 (A6.4)
    {w(0xFF00, 0x0E10), w(0xEE00, 0x0A10), kEngineOnly, kBare, kOne, kNowhere, kYes, 4, true},                 // VMOV core, VMRS, VMSR
    {w(0xFFB0, 0x0E10), w(0xEE00, 0x0A00), kEngineOnly, kBare, kFpMultiplyAdd, kNowhere, kYes, 4, true},       // VMLA, VMLS
    {w(0xFFB0, 0x0E10), w(0xEE10, 0x0A00), kEngineOnly, kBare, kFpMultiplyAdd, kNowhere, kYes, 4, true},       // VNMLA, VNMLS
    {w(0xFFB0, 0x0E10), w(0xEE90, 0x0A00), kEngineOnly, kBare, kFpMultiplyAdd, kNowhere, kYes, 4, true},       // VFNMA, VFNMS
    {w(0xFFB0, 0x0E10), w(0xEEA0, 0x0A00), kEngineOnly, kBare, kFpMultiplyAdd, kNowhere, kYes, 4, true},       // VFMA, VFMS
    {w(0xFFB0, 0x0E10), w(0xEE80, 0x0A00), kEngineOnly, kBare, kFpDivide, kNowhere, kYes, 4, true},            // VDIV
    {w(0xFFBF, 0x0ED0), w(0xEEB1, 0x0AC0), kEngineOnly, kBare, kFpDivide, kNowhere, kYes, 4, true},            // VSQRT
    {w(0xFF00, 0x0E00), w(0xEE00, 0x0A00), kEngineOnly, kBare, kOne, kNowhere, kYes, 4, true},                 // VADD ... VCMP
    {w(0xFFE0, 0x0E00), w(0xEC40, 0x0A00), kEngineOnly, kBare, kFpCoreMove, kNowhere, kYes, 4, true},          // VMOV two
    {w(0xFF20, 0x0E00), w(0xED00, 0x0A00), kEngineOnly, kCoprocessor, kFpLoadStore, kNowhere, kYes, 4, true},  // VLDR, VSTR
    {w(0xFE00, 0x0E00), w(0xEC00, 0x0A00), kEngineOnly, kCoprocessor, kFpMultiple, kNowhere, kYes, 4, true},   // VLDM ... VPOP
    {w(0xEC00, 0x0E00), w(0xEC00, 0x0A00), kEngineOnly, kBare, kOne, kNowhere, kYes, 4, true},
    {w(0xEC00, 0), w(0xEC00, 0), kEngineOnly, kBare, kOne, kNowhere, kYes},                                    // other coprocessors
    // Branches and miscellaneous control (A5.3.4)
    {w(0xF800, 0x9000), w(0xF000, 0x9000), Op::kBranch, kBranch32, kBranch},                                   // B.W, BL
    {w(0xF800, 0xD000), w(0xF000, 0xC000), kEngineOnly, kBare, kBranch},                                       // BLX (immediate)
    {w(0xFFF0, 0xD0F0), w(0xF3B0, 0x8060), kEngineOnly, kBare, kIsb},                                          // ISB
    {w(0xFFFF, 0xFFFF), w(0xF3AF, 0x8000), Op::kNop, kBare, kOne},                                             // NOP.W
    {w(0xFB80, 0xD000), w(0xF380, 0x8000), kEngineOnly, kBare, kOne},                                          // MSR, MRS, other hints, DMB
    {w(0xF800, 0xD000), w(0xF000, 0x8000), Op::kBranchCond, kBranchCond32, kBranch},                           // B<cond>.W
    // Data processing, modified and plain binary immediate (A5.3.1, A5.3.3)
    {w(0xFA00, 0x8000), w(0xF000, 0), Op::kDpImm, kDpImm, kOne},
    {w(0xFBF0, 0x8000), w(0xF200, 0), Op::kAddw, kPlainImm12, kOne},
    {w(0xFBF0, 0x8000), w(0xF2A0, 0), Op::kSubw, kPlainImm12, kOne},
    {w(0xFBF0, 0x8000), w(0xF240, 0), Op::kMovw, kPlainImm16, kOne},
    {w(0xFBF0, 0x8000), w(0xF2C0, 0), Op::kMovt, kPlainImm16, kOne},
    {w(0xFA00, 0x8000), w(0xF200, 0), kEngineOnly, kBare, kOne},                                               // bit fields, saturation
    // Single loads and stores (A5.3.7 to A5.3.10)
    {w(0xFE0F, 0), w(0xF80F, 0), Op::kLdSt32, kLdStLiteral, kSingle32, kNowhere, kUnlessLoad},
    {w(0xFE80, 0), w(0xF880, 0), Op::kLdSt32, kLdStImm12, kSingle32, kOffset, kUnlessLoad},
    {w(0xFE80, 0x0FC0), w(0xF800, 0), Op::kLdSt32, kLdStRegister, kSingle32, kIndexed, kUnlessLoad},
    {w(0xFE80, 0x0F00), w(0xF800, 0x0E00), kEngineOnly, kLdStImm8, kSingle32, kPrePost, kUnlessLoad},          // LDRT, STRT
    {w(0xFE80, 0x0800), w(0xF800, 0x0800), Op::kLdSt32, kLdStImm8, kSingle32, kPrePost, kUnlessLoad},
    {w(0xFE00, 0), w(0xF800, 0), kEngineOnly, kLdStImm8, kSingle32, kOffset, kUnlessLoad},
    // Data processing (register), multiplies, divides (A5.3.12 to A5.3.17)
    {w(0xFF80, 0xF0F0), w(0xFA00, 0xF000), Op::kShiftReg, kShiftReg, kOne},                                    // LSL, LSR, ASR, ROR (register)
    {w(0xFFF0, 0xF0F0), w(0xFAB0, 0xF080), Op::kClz, kRdRm, kOne},
    {w(0xFFAF, 0xF0C0), w(0xFA0F, 0xF080), Op::kExtend32, kExtend32, kOne},                                    // SXTH, UXTH, SXTB, UXTB
    {w(0xFFF0, 0xF0F0), w(0xFB00, 0xF000), Op::kMul, kRdRnRm, kOne},
    {w(0xFFF0, 0x00F0), w(0xFB90, 0x00F0), kEngineOnly, kBare, kDivide},                                       // SDIV
    {w(0xFFF0, 0x00F0), w(0xFBB0, 0x00F0), kEngineOnly, kBare, kDivide},                                       // UDIV
    {w(0xFFD0, 0x00F0), w(0xFB80, 0x0000), Op::kMulLong, kMulLong, kOne},                                    // SMULL, UMULL
    {w(0xFFD0, 0x00F0), w(0xFBC0, 0x0000), Op::kMulLong, kMulLong, kOne},                                    // SMLAL, UMLAL
    {w(0xFE00, 0), w(0xFA00, 0), kEngineOnly, kBare, kOne},
});
// clang-format on

// The row of an encoding: `key` is hw1 for a 16-bit one, hw1:hw2 for a 32-bit one.
template <size_t N>
constexpr const Row* find(const std::array<Row, N>& rows, uint32_t key) {
  for (const Row& row : rows)
    if ((key & row.mask) == row.match) return &row;
  return nullptr;
}

// Whether a row can never match because an earlier one takes all its encodings.
template <size_t N>
constexpr bool any_row_shadowed(const std::array<Row, N>& rows) {
  for (size_t j = 0; j < N; ++j)
    for (size_t i = 0; i < j; ++i)
      if ((rows[i].mask & ~rows[j].mask) == 0 && (rows[j].match & rows[i].mask) == rows[i].match) return true;
  return false;
}
template <size_t N>
constexpr bool matches_within_masks(const std::array<Row, N>& rows) {
  for (const Row& row : rows)
    if ((row.match & ~row.mask) != 0) return false;
  return true;
}
static_assert(matches_within_masks(kThumb16) && matches_within_masks(kThumb32),
              "a match bit outside its mask");
static_assert(!any_row_shadowed(kThumb16) && !any_row_shadowed(kThumb32), "a row no encoding can reach");

}  // namespace sim::thumb::table
