// Time base of the STM32F4: a 1 ms SysTick tick counted in VORN_Time, two busy-wait delays
// (Delay in microseconds, a calibrated loop; Delayms in milliseconds, on the tick) and up to
// five software timers counted down by the tick.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core_cm4.h"
#include "system_stm32f4xx.h"

// Core cycles one pass of the Delay loop (VORN_DELAY_INT_Spin: ldr, subs, str, bne) takes on
// the Cortex-M4 at 168 MHz with 5 flash wait states and the ART caches on (the loop runs from
// the instruction cache): LDR 2 (its result is used at once, so it does not pipeline), SUBS 1,
// STR 1 (into the write buffer), taken BNE 1 + 2 for the pipeline refill.
constexpr uint32_t VORN_DELAY_CYCLES_PER_PASS = 7u;
// mult = SystemCoreClock / this: loop passes per microsecond.
constexpr uint32_t VORN_DELAY_PASS_DIVISOR = VORN_DELAY_CYCLES_PER_PASS * 1000000u;
static_assert(SYSTEM_CORE_CLOCK_HZ / VORN_DELAY_PASS_DIVISOR == 24u, "24 passes per microsecond at 168 MHz");

// Most software timers that can be registered at once.
constexpr uint8_t VORN_DELAY_MAX_CUSTOM_TIMERS = 5u;

extern "C" {

// Milliseconds since the tick started; written only by SysTick_Handler.
extern volatile uint32_t VORN_Time;
// Counted down once a millisecond while non-zero.
extern volatile uint32_t VORN_Time2;
// Delay loop passes per microsecond; 0 until VORN_DELAY_Init.
extern volatile uint32_t mult;

// One software timer. The registry owns the record; its pointer is the caller's handle.
typedef struct {
  uint32_t ARR;         // reload value: the period in milliseconds
  uint32_t AutoReload;  // non-zero: run again after every expiry; 0: one-shot
  uint32_t CNT;         // milliseconds left until the next expiry
  uint8_t Enabled;      // non-zero: the tick counts this timer down
  void (*Callback)(void*);
  void* UserParameters;  // handed to Callback unchanged
} VORN_DELAY_Timer_t;
#if !defined(QUILMOR_HOST)
static_assert(offsetof(VORN_DELAY_Timer_t, CNT) == 8 && offsetof(VORN_DELAY_Timer_t, Enabled) == 12 &&
              offsetof(VORN_DELAY_Timer_t, Callback) == 16 && offsetof(VORN_DELAY_Timer_t, UserParameters) == 20 &&
              sizeof(VORN_DELAY_Timer_t) == 24);
#endif

// Starts the 1 ms tick at the lowest priority and calibrates Delay. Thread mode, after the
// clock set-up.
void VORN_DELAY_Init(void);
// Let the tick interrupt run again (no effect before VORN_DELAY_Init) / hold it off. The SysTick
// counter keeps running either way.
void VORN_DELAY_EnableDelayTimer(void);
void VORN_DELAY_DisableDelayTimer(void);

// The tick, bound in the vector table.
void SysTick_Handler(void);
// Optional: an application that defines it has it called on every tick, after VORN_Time has
// advanced. When nothing defines it, the call is dropped when the image is linked.
void VORN_DELAY_1msHandler(void);

// Software timers. Create returns null when five timers exist, the heap is exhausted, the
// callback is null, or it is called from a timer callback; Delete does nothing for a pointer
// that is not registered, or from a timer callback. Create and delete: thread mode only.
VORN_DELAY_Timer_t* VORN_DELAY_TimerCreate(uint32_t ReloadValue, uint8_t AutoReload, uint8_t StartTimer,
                                           void (*VORN_DELAY_CustomTimerCallback)(void*), void* UserParameters);
void VORN_DELAY_TimerDelete(VORN_DELAY_Timer_t* Timer);
VORN_DELAY_Timer_t* VORN_DELAY_TimerStop(VORN_DELAY_Timer_t* Timer);
VORN_DELAY_Timer_t* VORN_DELAY_TimerStart(VORN_DELAY_Timer_t* Timer);
VORN_DELAY_Timer_t* VORN_DELAY_TimerReset(VORN_DELAY_Timer_t* Timer);
VORN_DELAY_Timer_t* VORN_DELAY_TimerAutoReload(VORN_DELAY_Timer_t* Timer, uint8_t AutoReload);
VORN_DELAY_Timer_t* VORN_DELAY_TimerAutoReloadValue(VORN_DELAY_Timer_t* Timer, uint32_t AutoReloadValue);

// Runs `passes` passes of the calibrated loop. The counter lives in memory and each pass loads,
// decrements, stores and tests it; on the target the loop is written in assembly so that no
// optimisation can remove or reshape it.
__attribute__((always_inline)) inline void VORN_DELAY_INT_Spin(uint32_t passes) {
  volatile uint32_t counter = passes;
#if defined(QUILMOR_HOST)
  while (counter != 0u) {
    counter = counter - 1u;
  }
#else
  if (passes == 0u) return;
  uint32_t scratch;
  __asm volatile(
      "1: ldr   %[n], %[counter]\n"
      "   subs  %[n], %[n], #1\n"
      "   str   %[n], %[counter]\n"
      "   bne   1b\n"
      : [n] "=&l"(scratch), [counter] "+m"(counter)
      :
      : "cc");
#endif
}

// Busy-waits `micros` microseconds without the tick, so it works with interrupts masked. Empty
// before VORN_DELAY_Init. micros * mult is a 32-bit product: about 102 s at most at 168 MHz;
// longer waits go through Delayms.
// Every unit that uses it may inline it; the image keeps one callable copy of each delay.
__attribute__((used)) inline void Delay(uint32_t micros) {
  const uint32_t passes_per_us = mult;
  uint32_t amicros = micros * passes_per_us;
  // At these two clocks the call itself costs about a microsecond's worth of passes.
  if (SystemCoreClock == 180000000u || SystemCoreClock == 100000000u) {
    amicros = amicros > passes_per_us ? amicros - passes_per_us : 0u;
  }
  VORN_DELAY_INT_Spin(amicros);
}

// Busy-waits `millis` milliseconds, less the part of the current millisecond already gone:
// between millis - 1 and millis. In thread mode it waits on VORN_Time (needs the tick interrupt
// running and unmasked); inside a handler, where the tick cannot preempt, it counts the SysTick
// counter's wraps after the call instead. Only with VORN_DELAY_Init done, unless millis is 0.
__attribute__((used)) inline void Delayms(uint32_t millis) {
  volatile uint32_t timer = VORN_Time;
  if (__get_IPSR() == 0u) {
    // Unsigned difference: right across the wrap of VORN_Time.
    while ((VORN_Time - timer) < millis) {
    }
  } else if (millis != 0u) {
    // Each read of CTRL clears COUNTFLAG, so every wrap is counted once. The first read only
    // discards a wrap from before the call (the flag stays set until read), which would
    // otherwise end the first millisecond at once.
    const uint32_t stale = SysTick->CTRL;
    (void)stale;
    while (millis != 0u) {
      if ((SysTick->CTRL & SysTick_CTRL_COUNTFLAG_Msk) != 0u) {
        millis--;
      }
    }
  }
}

}  // extern "C"
