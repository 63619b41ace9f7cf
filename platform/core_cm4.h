// Cortex-M4 core peripherals (ARMv7-M ARM, B3) and the core functions the firmware uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "register.h"

constexpr uint32_t SCS_BASE = 0xE000E000u;
constexpr uint32_t SysTick_BASE = SCS_BASE + 0x0010u;
constexpr uint32_t NVIC_BASE = SCS_BASE + 0x0100u;
constexpr uint32_t SCB_BASE = SCS_BASE + 0x0D00u;

constexpr unsigned NVIC_PRIO_BITS = 4;  // the STM32F4 implements the top four priority bits

struct SysTick_Type {
  reg32 CTRL;   // 0x00
  reg32 LOAD;   // 0x04
  reg32 VAL;    // 0x08
  reg32 CALIB;  // 0x0C
};
static_assert(offsetof(SysTick_Type, LOAD) == 0x04);
static_assert(offsetof(SysTick_Type, VAL) == 0x08);
static_assert(offsetof(SysTick_Type, CALIB) == 0x0C);

struct NVIC_Type {
  reg32 ISER[8];  // 0x000
  uint32_t RESERVED0[24];
  reg32 ICER[8];  // 0x080
  uint32_t RESERVED1[24];
  reg32 ISPR[8];  // 0x100
  uint32_t RESERVED2[24];
  reg32 ICPR[8];  // 0x180
  uint32_t RESERVED3[24];
  reg32 IABR[8];  // 0x200
  uint32_t RESERVED4[56];
  reg8 IP[240];   // 0x300
  uint32_t RESERVED5[644];
  reg32 STIR;     // 0xE00
};
static_assert(offsetof(NVIC_Type, ICER) == 0x080);
static_assert(offsetof(NVIC_Type, ISPR) == 0x100);
static_assert(offsetof(NVIC_Type, IP) == 0x300);
static_assert(offsetof(NVIC_Type, STIR) == 0xE00);

struct SCB_Type {
  reg32 CPUID;   // 0x00
  reg32 ICSR;    // 0x04
  reg32 VTOR;    // 0x08
  reg32 AIRCR;   // 0x0C
  reg32 SCR;     // 0x10
  reg32 CCR;     // 0x14
  reg8 SHP[12];  // 0x18: SHPR1..SHPR3, one byte per system handler 4..15
  reg32 SHCSR;   // 0x24
  reg32 CFSR;    // 0x28
  reg32 HFSR;    // 0x2C
  reg32 DFSR;    // 0x30
  reg32 MMFAR;   // 0x34
  reg32 BFAR;    // 0x38
  reg32 AFSR;    // 0x3C
  reg32 PFR[2];  // 0x40
  reg32 DFR;     // 0x48
  reg32 ADR;     // 0x4C
  reg32 MMFR[4]; // 0x50
  reg32 ISAR[5]; // 0x60
  uint32_t RESERVED0[5];
  reg32 CPACR;   // 0x88
};
static_assert(offsetof(SCB_Type, VTOR) == 0x08);
static_assert(offsetof(SCB_Type, SHP) == 0x18);
static_assert(offsetof(SCB_Type, SHCSR) == 0x24);
static_assert(offsetof(SCB_Type, CFSR) == 0x28);
static_assert(offsetof(SCB_Type, CPACR) == 0x88);

#define SysTick ((SysTick_Type*)SysTick_BASE)
#define NVIC ((NVIC_Type*)NVIC_BASE)
#define SCB ((SCB_Type*)SCB_BASE)

constexpr uint32_t SysTick_CTRL_ENABLE_Msk = 1u << 0;
constexpr uint32_t SysTick_CTRL_TICKINT_Msk = 1u << 1;
constexpr uint32_t SysTick_CTRL_CLKSOURCE_Msk = 1u << 2;
constexpr uint32_t SysTick_CTRL_COUNTFLAG_Msk = 1u << 16;
constexpr uint32_t SysTick_LOAD_RELOAD_Msk = 0xFFFFFFu;
constexpr uint32_t SCB_CPACR_CP10_CP11_FULL = 0xFu << 20;

// Exception numbers relative to the first device interrupt (negative: core exceptions).
enum IRQn_Type : int {
  NonMaskableInt_IRQn = -14,
  MemoryManagement_IRQn = -12,
  BusFault_IRQn = -11,
  UsageFault_IRQn = -10,
  SVCall_IRQn = -5,
  DebugMonitor_IRQn = -4,
  PendSV_IRQn = -2,
  SysTick_IRQn = -1,
  DMA1_Stream0_IRQn = 11,
  DMA1_Stream7_IRQn = 47,
  SPI3_IRQn = 51,
};

// Priority of a core exception in SCB SHP, of a device interrupt in NVIC IP; the value sits in
// the implemented top bits of the byte.
inline void NVIC_SetPriority(IRQn_Type IRQn, uint32_t priority) {
  const uint8_t byte = static_cast<uint8_t>((priority << (8u - NVIC_PRIO_BITS)) & 0xFFu);
  if (IRQn < 0) {
    SCB->SHP[(static_cast<uint32_t>(IRQn) & 0xFu) - 4u] = byte;
  } else {
    NVIC->IP[static_cast<uint32_t>(IRQn)] = byte;
  }
}

// Returns 1 and changes nothing when the reload does not fit the 24-bit counter.
inline uint32_t SysTick_Config(uint32_t ticks) {
  if (ticks > SysTick_LOAD_RELOAD_Msk) return 1u;
  SysTick->LOAD = ticks - 1u;
  NVIC_SetPriority(SysTick_IRQn, (1u << NVIC_PRIO_BITS) - 1u);
  SysTick->VAL = 0u;
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
  return 0u;
}

#if defined(QUILMOR_HOST)
inline uint32_t __get_IPSR() { return platform::host_port().ipsr(); }
inline uint32_t __get_PRIMASK() { return platform::host_port().primask(); }
inline void __disable_irq() { platform::host_port().set_primask(1u); }
inline void __enable_irq() { platform::host_port().set_primask(0u); }
#else
inline uint32_t __get_IPSR() {
  uint32_t r;
  __asm volatile("mrs %0, ipsr" : "=r"(r));
  return r;
}
inline uint32_t __get_PRIMASK() {
  uint32_t r;
  __asm volatile("mrs %0, primask" : "=r"(r));
  return r;
}
inline void __disable_irq() { __asm volatile("cpsid i" ::: "memory"); }
inline void __enable_irq() { __asm volatile("cpsie i" ::: "memory"); }
#endif
