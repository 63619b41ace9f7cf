// Clock set-up of the STM32F407: 168 MHz through the main PLL, from the 8 MHz crystal or, when
// the crystal does not start, from the internal 16 MHz oscillator (HSI).
#pragma once

#include <cstdint>

extern "C" {

// The core clock SystemInit sets up, for checks at compile time. Both PLL inputs give it.
constexpr uint32_t SYSTEM_CORE_CLOCK_HZ = 168000000u;

// The crystal's start-up wait. STM32F407 datasheet (DS8626), HSE 4-26 MHz oscillator
// characteristics: tSU(HSE) is 2 ms typical and varies with the crystal. The board takes any
// crystal that is ready within 10 ms and waits twice that, which also covers HSI running up to
// 4.5 % fast (DS8626, HSI accuracy over temperature: -8 % to +4.5 %).
constexpr uint32_t HSE_STARTUP_MAX_US = 10000u;
constexpr uint32_t HSE_STARTUP_WAIT_US = 2u * HSE_STARTUP_MAX_US;
// The wait runs on HSI. One poll of HSERDY is 17 core cycles at the least: LDR of RCC CR 2,
// AND 1, STR 1, LDR 2, ADDS 1, STR 1 (the two volatile locals), LDR 2, test 1, LDR 2, CMP 1 and
// the taken branch back 1 + 2 refill. Counting the shortest poll makes the wait at least 20 ms;
// the loop as compiled takes a second taken branch (20 cycles, 23.5 ms), and flash wait states
// or a slow bus only lengthen it.
constexpr uint32_t HSE_POLL_CLOCK_HZ = 16000000u;
constexpr uint32_t HSE_POLL_CYCLES = 17u;
// 16 cycles per us x 20000 us / 17 cycles per poll = 18823 polls, 20 ms on HSI.
constexpr uint32_t HSE_STARTUP_TIMEOUT = HSE_POLL_CLOCK_HZ / 1000000u * HSE_STARTUP_WAIT_US / HSE_POLL_CYCLES;
static_assert(HSE_STARTUP_TIMEOUT == 18823u);

// The core clock in Hz: SYSTEM_CORE_CLOCK_HZ, from either PLL input. Nothing recomputes it at
// run time.
extern uint32_t SystemCoreClock;

// FPU access, clock reset and set-up, vector table base. Safe to call again at 168 MHz.
void SystemInit(void);

}  // extern "C"
