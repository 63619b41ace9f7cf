// What a person needs to act on a firmware fault: the fault as the core reports it, the
// faulting instruction disassembled (Capstone) and a backtrace by symbol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../cpu/emulator.h"

namespace sim::debug {

// One instruction of the image, disassembled ("ldr r3, [r2, #4]"), or nullopt where the bytes
// are not code Capstone reads.
std::optional<std::string> disassemble(Emulator& emulator, uint32_t address);

// Return addresses from the faulting code outward: the PC, LR while it is a return address,
// the exception frame's PC and LR when the fault came in a handler, then words on the stack
// that follow a BL or BLX (a heuristic walk: code built without frame pointers says no more).
std::vector<uint32_t> backtrace(Emulator& emulator, size_t max_frames = 12);

// "func+0x1a" for a code address, or its hex.
std::string symbolize(const Emulator& emulator, uint32_t address);

// The instruction and the backtrace on one line, to follow the fault's own line:
// "instruction 0x08000D2C <main+0x4>: udf #0xfe; backtrace main+0x4 <- Reset_Handler+0x5a".
std::string fault_context(Emulator& emulator);

// Several lines: the fault's description, the instruction, the backtrace. Empty without a fault.
std::string fault_report(Emulator& emulator);

}  // namespace sim::debug
