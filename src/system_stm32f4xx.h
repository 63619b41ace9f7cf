// Clock set-up of the STM32F407: 168 MHz from the 8 MHz crystal through the main PLL.
#pragma once

#include <cstdint>

extern "C" {

// The core clock SystemInit sets up, for checks at compile time.
constexpr uint32_t SYSTEM_CORE_CLOCK_HZ = 168000000u;

// The core clock in Hz: SYSTEM_CORE_CLOCK_HZ. Nothing recomputes it at run time.
extern uint32_t SystemCoreClock;

// FPU access, clock reset and set-up, vector table base. Safe to call again at 168 MHz.
void SystemInit(void);

}  // extern "C"
