// A small exact interpreter of the Thumb-2 integer instructions that polling and counting loops
// are made of (loads and stores, moves, arithmetic and logic with their flags, shifts, compares,
// branches, calls and returns). The emulator runs passes of such a loop with it between two
// events, where executing them one by one in the engine would give the same result much more
// slowly. Anything it does not know (floating point, system instructions, writes to PC by data
// processing) is reported, never guessed.
//
// An instruction is decoded once (decode) and can then be executed any number of times
// (execute): a loop's passes run through the same instructions again and again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim::thumb {

struct Core {
  uint32_t r[16] = {};  // r[15]: the address of the next instruction
  bool n = false, z = false, c = false, v = false;
  uint8_t itstate = 0;  // ITSTATE: condition and mask of the IT block in progress, 0 outside one
};

// The flags as APSR holds them (N, Z, C, V in bits 31 to 28), and back.
inline uint32_t apsr_flags(const Core& c) {
  return (uint32_t{c.n} << 31) | (uint32_t{c.z} << 30) | (uint32_t{c.c} << 29) | (uint32_t{c.v} << 28);
}
inline void set_apsr_flags(Core& c, uint32_t apsr) {
  c.n = apsr >> 31 & 1u, c.z = apsr >> 30 & 1u, c.c = apsr >> 29 & 1u, c.v = apsr >> 28 & 1u;
}

// Whether condition `cond` (a conditional branch's, or ITSTATE's top four bits) holds.
inline bool condition_holds(const Core& c, unsigned cond) {
  switch (cond) {
    case 0: return c.z;
    case 1: return !c.z;
    case 2: return c.c;
    case 3: return !c.c;
    case 4: return c.n;
    case 5: return !c.n;
    case 6: return c.v;
    case 7: return !c.v;
    case 8: return c.c && !c.z;
    case 9: return !c.c || c.z;
    case 10: return c.n == c.v;
    case 11: return c.n != c.v;
    case 12: return !c.z && c.n == c.v;
    case 13: return c.z || c.n != c.v;
    default: return true;
  }
}

// The memory a pass may touch; false refuses the access (and ends the pass).
class Memory {
 public:
  virtual ~Memory() = default;
  virtual bool load(uint32_t address, unsigned size, uint32_t* value) = 0;
  virtual bool store(uint32_t address, unsigned size, uint32_t value) = 0;
  // Two halfwords of code at `address`, or false.
  virtual bool fetch(uint32_t address, uint16_t* hw1, uint16_t* hw2) = 0;

  // Memory that loads may read directly, without a call, because reading it has no effect
  // (RAM, flash); load() is asked only outside these.
  struct Window {
    uint32_t base = 0;
    uint32_t size = 0;
    const uint8_t* bytes = nullptr;
  };
  std::array<Window, 4> windows{};
};

enum class Step { kDone, kUnsupported, kRefused };

// The operation of a decoded instruction; the fields of Decoded that each uses are listed.
enum class Op : uint8_t {
  kUnsupported,
  kNop,
  kIt,          // IT: imm = the ITSTATE it sets (firstcond and mask)
  kShiftImm,    // LSLS/LSRS/ASRS rd, rm, #imm: sub = shift type
  kAddSub3,     // ADDS/SUBS rd, rn, rm or #imm: sub 1 = subtract, flag = immediate
  kImm8,        // MOVS/CMP/ADDS/SUBS rd, #imm: sub = which
  kDp16,        // two-register data processing: rd (also the first operand), rm, sub = opcode
  kAddHigh,     // ADD rd, rm (any registers)
  kCmpHigh,     // CMP rn, rm
  kMovHigh,     // MOV rd, rm
  kBx,          // BX/BLX rm: flag = link
  kLdrLiteral,  // LDR rd, [PC, #imm]
  kLdStReg16,   // rd, [rn, rm]: sub = the form (STR, STRH, STRB, LDRSB, LDR, LDRH, LDRB, LDRSH)
  kLdStImm,     // rd, [rn, #imm]: size, flag = load
  kAdr,         // ADR rd / ADD rd, SP, #imm: flag = from SP
  kAdjustSp,    // ADD/SUB SP, #imm: imm = the change (two's complement)
  kCbz,         // CBZ/CBNZ rn: imm = offset, flag = branch when non-zero
  kExtend16,    // SXTH/SXTB/UXTH/UXTB rd, rm: sub = which
  kPush,        // imm = register list (bit 14: LR)
  kPop,         // imm = register list (bit 15: PC)
  kBranchCond,  // sub = condition, imm = offset
  kBranch,      // B, B.W, BL: imm = offset, flag = link
  kDpImm,       // 32-bit data processing, modified immediate: sub = opcode, rd, rn, imm, setflags, flag = carry from imm
  kAddw,        // rd, rn, #imm
  kSubw,
  kMovw,        // rd, #imm
  kMovt,
  kDpReg,       // 32-bit data processing, shifted register: sub = opcode, rd, rn, rm, shift type/amount
  kShiftReg,    // LSL/LSR/ASR/ROR rd, rn, rm: shift type, setflags
  kClz,         // rd, rm
  kExtend32,    // rd, rm, shift = rotation, size = 1 or 2, is_signed
  kMul,         // rd, rn, rm
  kLdSt32,      // single load or store: rd = Rt, rn, size, is_signed, flag = load, sub = addressing mode
  kLdrdStrd,    // rd = Rt, rm = Rt2, rn, imm, pre, up, writeback, flag = load
  kLdmStm,      // rn, imm = list, sub = 1 increment after / 2 decrement before, writeback, flag = load
};

struct Decoded {
  Op op = Op::kUnsupported;
  uint8_t length = 2;
  uint8_t rd = 0, rn = 0, rm = 0;
  uint8_t sub = 0;
  uint8_t size = 4;
  uint8_t shift_type = 0, shift = 0;
  bool flag = false, setflags = false, is_signed = false;
  bool pre = false, up = false, writeback = false;
  uint32_t imm = 0;
};

// Whether the instruction may write PC (a branch, a return, a load of PC).
inline bool may_branch(const Decoded& d) {
  switch (d.op) {
    case Op::kBx:
    case Op::kBranch:
    case Op::kBranchCond:
    case Op::kCbz: return true;
    case Op::kPop: return (d.imm & 0x8000u) != 0;
    case Op::kLdmStm: return d.flag && (d.imm & 0x8000u) != 0;
    default: return false;
  }
}

// The flags as bits of a mask, in APSR[31:28]'s order.
inline constexpr uint8_t kFlagN = 8, kFlagZ = 4, kFlagC = 2, kFlagV = 1, kAllFlags = 15;

// The flags condition `cond` (of a conditional branch or an IT block) tests; none for AL.
constexpr uint8_t condition_flags(unsigned cond) {
  constexpr uint8_t kByPair[8] = {kFlagZ, kFlagC, kFlagN, kFlagV, kFlagC | kFlagZ, kFlagN | kFlagV,
                                  kFlagN | kFlagZ | kFlagV, 0};
  return kByPair[(cond >> 1) & 7u];
}

// Which registers an instruction reads and writes, as execute() runs it (when it executes: an
// instruction skipped by an IT block does neither). reads_flags and writes_flags count the flags
// as one: an instruction that sets some of N/Z/C/V and keeps the others (ANDS keeps V) reads
// them, since the ones kept are part of its result. flags_read and flags_written tell each flag
// apart; a flag in neither comes out as it went in.
struct RegisterUse {
  uint16_t reads = 0;    // bit n: rn read for any purpose other than as data stored to memory
                         // (operands, address bases and index registers, BX/BLX targets,
                         // CBZ operand, the compared registers, ...); bit 15 when PC's value is
                         // read as an operand (ADR, literal loads, ADD rd, pc, the return
                         // address BL/BLX leave in LR)
  uint16_t stored = 0;   // bit n: rn's value is written to memory as data (STR/STRB/STRH Rt,
                         // STRD Rt/Rt2, STM/PUSH list). A register may be in both reads and stored
                         // (STR r0, [r0]).
  uint16_t writes = 0;   // bit n: rn may be written (destinations, loaded registers, written-back
                         // bases, SP for PUSH/POP and SP adjustments, LR for BL/BLX, bit 15 for
                         // anything that may write PC: branches, POP {pc}, LDM with pc, BX)
  bool reads_flags = false;   // the result depends on N/Z/C/V: conditional branches, ADC/SBC,
                              // RRX, flags kept by a form that sets only some of them
  bool writes_flags = false;  // may change any of N/Z/C/V (setflags forms, CMP/CMN/TST/TEQ)
  bool reads_memory = false, writes_memory = false;
  // Per flag, kFlagN/Z/C/V:
  uint8_t flags_read = 0;     // flags whose value the result (registers, memory, the flags written,
                              // the branch taken) depends on: C for ADC/SBC/RRX, a conditional
                              // branch's condition; C for a shift whose carry-out may be C itself
                              // (LSLS by a register amount, which may be 0). Not a flag merely kept.
  uint8_t flags_written = 0;  // flags that may be given a new value (not those always kept)
};
// `in_it_block`: the instruction runs inside an IT block, where the 16-bit forms that set the
// flags outside one (ADDS, MOVS, ANDS, ...) leave them alone; CMP, CMN and TST set them anyway.
// The IT block's condition is the caller's to account for.
RegisterUse register_use(const Decoded& d, bool in_it_block = false);

// What the instruction whose halfwords are given does (hw2 is ignored for a 16-bit one).
Decoded decode(uint16_t hw1, uint16_t hw2);
// Executes a decoded instruction at core.r[15].
Step execute(Core& core, Memory& memory, const Decoded& instruction);
// Decodes and executes the instruction whose halfwords the caller has fetched already.
inline Step execute(Core& core, Memory& memory, uint16_t hw1, uint16_t hw2) {
  return execute(core, memory, decode(hw1, hw2));
}
// Executes the instruction at core.r[15].
Step step(Core& core, Memory& memory);
// Executes `count` decoded instructions in a row (a block: straight-line code, a branch only
// last); returns how many completed, with the step of the one that did not in `stopped`.
size_t execute_block(Core& core, Memory& memory, const Decoded* instructions, size_t count, Step* stopped);
// A counting loop: a pass that reads only what reads the same every pass and moves each
// register, and each word of RAM it stores, by the same amount every pass (`stride`, r0-r14,
// and `words`: the change the pass before made). counted_pass() runs such a pass, at `addresses` as execute_trace() does, and
// works out from what each instruction does with the moving registers how many passes from this
// one on are sure to take the same path: the flags its conditional branches test come from
// adding or subtracting a constant to a register moving by one, so the pass where one of them
// changes is a matter of arithmetic. `same_path_passes` is 0 when the pass is not of that kind
// (it has still been run, exactly).
struct CountedPass {
  size_t executed = 0;
  Step stopped = Step::kDone;
  uint64_t same_path_passes = 0;
};
// A word of RAM the pass stores, and how much the pass before moved it.
struct MovingWord {
  uint32_t address;
  uint32_t stride;
};
// `words`: every word of RAM the pass stores (a counter kept in memory), with its move.
CountedPass counted_pass(Core& core, Memory& memory, const Decoded* instructions, const uint32_t* addresses,
                         size_t count, const std::array<uint32_t, 15>& stride, const std::vector<MovingWord>& words);

// The same for instructions that were seen at `addresses` (a loop pass through several blocks):
// it also stops, kDone, where the flow leaves them.
size_t execute_trace(Core& core, Memory& memory, const Decoded* instructions, const uint32_t* addresses, size_t count,
                     Step* stopped);

}  // namespace sim::thumb
