// The facts every room of sim/cpu works from: the chip's memory map as the board states it,
// the stubs and traps in system memory, the fault status bits, exception timings, and the
// registers a loop's pass is judged by.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>

#include "../board/stm32f407.h"
#include "fast_forward/call_memo.h"  // CallRecorder::kMaxAccesses

namespace sim {
namespace cpu {

// The chip's memory map, as the board states it.
inline constexpr const MemoryMap& kMap = Stm32f407::memory_map();
constexpr uint32_t kFlashBase = kMap.flash.base, kFlashSize = kMap.flash.size;
constexpr uint32_t kSramBase = kMap.sram.base, kSramSize = kMap.sram.size;
constexpr uint32_t kCcmBase = kMap.ccm.base, kCcmSize = kMap.ccm.size;
static_assert(kMap.flash_alias.base == 0 && kMap.flash_alias.size == kFlashSize, "flash is aliased at 0");
// System memory (the boot ROM): calls return to a trap address here, which nothing else uses.
constexpr uint32_t kSystemMemoryBase = kMap.system_memory.base, kSystemMemorySize = kMap.system_memory.size;
constexpr uint32_t kReturnTrap = kSystemMemoryBase;
// The engine caches the core's mode (thread or handler) and recomputes it only when the code
// itself writes PRIMASK; a branch to EXC_RETURN only returns from handler mode. So exception
// entry and return pass through two-instruction stubs in system memory: CPSIE/CPSID i
// (PRIMASK unchanged), then a load of PC from a literal (the vector, or the return address).
// Their instructions are not counted.
constexpr uint32_t kStubBase = kSystemMemoryBase + 0x100u, kStubEnd = kSystemMemoryBase + 0x140u;
constexpr uint32_t kEntryStub = kStubBase, kExitStub = kStubBase + 0x20u;  // +0x10: the PRIMASK-set variant
constexpr uint32_t kEntryLiteral = kSystemMemoryBase + 0x180u, kExitLiteral = kSystemMemoryBase + 0x184u;
inline constexpr const std::array<MemoryRegion, 3>& kMmio = kMap.peripherals;
constexpr uint32_t kScbBase = kMap.scb.base, kScbCpacr = 0x88;
// The GPIO ports: calls that touch only these are recorded, since an
// access to a port tells the core nothing but what it reads (no clock rate changed, no FPU
// granted, no exception pended by the write itself); what the devices on the pins do in the
// events that follow, a replay answers as the core would.
constexpr MemoryRegion kGpioPorts = kMap.gpio_ports;
// How far a call is followed to record it, before it counts as not worth it.
constexpr uint64_t kMaxRecordedInstructions = 8192;
constexpr size_t kMaxRecordedAccesses = 2048;
static_assert(kMaxRecordedAccesses <= CallRecorder::kMaxAccesses);
// CFSR and HFSR bits (ARMv7-M ARM B3.2.15, B3.2.16) recorded with a fault.
constexpr uint32_t kIbusErr = 1u << 8, kPreciseErr = 1u << 9, kUnstkErr = 1u << 11, kStkErr = 1u << 12,
                   kBfarValid = 1u << 15, kUndefInstr = 1u << 16, kInvPc = 1u << 18, kNoCp = 1u << 19;
constexpr uint32_t kHfsrForced = 1u << 30, kHfsrVectTbl = 1u << 1;
constexpr uint32_t kNoAddress = 1u;            // an odd value: never a block address
constexpr uint32_t kItBits = 0x0600FC00u;      // EPSR.IT: an IT block in progress
constexpr uint32_t kThumbBit = 1u << 24;       // EPSR.T: clear, the core faults on its next fetch

// Cortex-M4 TRM: 12 cycles from the exception to the handler's first instruction, 10 to return.
constexpr uint64_t kEntryCycles = 12, kExitCycles = 10;
constexpr uint32_t kExcReturnThread = 0xFFFFFFF9u, kExcReturnHandler = 0xFFFFFFF1u;
constexpr uint32_t kExcReturnMagic = 0xFF000000u;  // a branch at or above returns from handler mode

// QEMU's exception numbers as Unicorn reports them to an interrupt hook.
constexpr uint32_t kExcpUdef = 1, kExcpSwi = 2, kExcpBkpt = 7, kExcpExceptionExit = 8;
// Semihosting: BKPT 0xAB with r0 = SYS_EXIT ends the program (the speed-reference image).
constexpr uint16_t kBkptSemihosting = 0xBEABu;
constexpr uint32_t kSysExit = 0x18u;

constexpr std::array<int, 13> kLowRegs = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
                                          UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                                          UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12};
// What a pass of a loop may not change for the loop to count as idle.
constexpr std::array<int, 18> kLoopState = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,   UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10,  UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP,  UC_ARM_REG_LR,  UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI};

struct FpState {
  std::array<uint32_t, 16> s{};
  uint32_t fpscr = 0;
};

struct ActiveException {
  int number;
  int priority;
  FpState fp;  // of the code it interrupted, once stacked
  bool fp_stacked = false;
};

}  // namespace cpu
}  // namespace sim
