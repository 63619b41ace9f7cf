// Which registers and flags an instruction reads and writes: what the call recorder keys a
// recording on.
#pragma once

#include <cstdint>

#include "decode.h"

namespace sim::thumb {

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

}  // namespace sim::thumb
