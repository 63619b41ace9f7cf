#include "vorn_stm32f4_delay.h"

#include <cstdlib>

#include "stm32f4xx.h"

extern "C" {

// Weak reference: an application unit that defines the hook is called; without one the linker
// resolves the call to nothing (on the target it turns the branch into a no-op).
void VORN_DELAY_1msHandler(void) __attribute__((weak));

volatile uint32_t VORN_Time = 0;
volatile uint32_t VORN_Time2 = 0;
volatile uint32_t mult = 0;
uint8_t VORN_DELAY_Initialized = 0;

typedef struct {
  uint8_t Count;  // timers registered, in Timers[0 .. Count - 1] in creation order
  VORN_DELAY_Timer_t* Timers[VORN_DELAY_MAX_CUSTOM_TIMERS];
} VORN_DELAY_Timers_t;

// Shared with the tick, which reads it afresh on every pass but never changes it.
static volatile VORN_DELAY_Timers_t CustomTimers;
// Non-zero while the tick counts the timers down: creation and deletion are refused then, so
// that the registry never changes under the countdown (a callback must not create or delete).
static volatile uint8_t VORN_DELAY_INT_CountingDown = 0;

// 168000 core cycles a millisecond at 168 MHz: LOAD = 167999, within the 24-bit counter. The
// check is SysTick_Config's own, so VORN_DELAY_Init never reaches its endless loop.
static_assert(SYSTEM_CORE_CLOCK_HZ / 1000u <= SysTick_LOAD_RELOAD_Msk, "the tick's reload fits the counter");

void VORN_DELAY_Init(void) {
  if (SysTick_Config(SystemCoreClock / 1000u) != 0u) {
    // The reload does not fit the counter: there is no time base to run on.
    for (;;) {
    }
  }
  mult = SystemCoreClock / VORN_DELAY_PASS_DIVISOR;
  VORN_DELAY_Initialized = 1;
}

void VORN_DELAY_EnableDelayTimer(void) {
  if (VORN_DELAY_Initialized == 0u) return;
  SysTick->CTRL |= SysTick_CTRL_TICKINT_Msk;
}

void VORN_DELAY_DisableDelayTimer(void) {
  SysTick->CTRL &= ~SysTick_CTRL_TICKINT_Msk;
}

// One millisecond of every registered timer, in registry order. A timer expires on the tick
// that brings CNT from 1 to 0; the reload follows the callback, so a callback can change its
// own period or stop itself.
static void VORN_DELAY_INT_CountDownTimers(void) {
  VORN_DELAY_INT_CountingDown = 1;
  for (uint8_t i = 0; i < CustomTimers.Count; i++) {
    VORN_DELAY_Timer_t* const t = CustomTimers.Timers[i];
    if (t == nullptr || t->Enabled == 0u || t->CNT == 0u) continue;
    t->CNT = t->CNT - 1u;
    if (t->CNT == 0u) {
      if (t->Callback != nullptr) t->Callback(t->UserParameters);
      t->CNT = t->ARR;
      if (t->AutoReload == 0u) t->Enabled = 0;
    }
  }
  VORN_DELAY_INT_CountingDown = 0;
}

void SysTick_Handler(void) {
  VORN_Time = VORN_Time + 1u;
  if (VORN_Time2 != 0u) VORN_Time2 = VORN_Time2 - 1u;
#if defined(QUILMOR_HOST)
  // A call to an undefined weak function is not resolved away on the host.
  if (&VORN_DELAY_1msHandler != nullptr) VORN_DELAY_1msHandler();
#else
  VORN_DELAY_1msHandler();
#endif
  VORN_DELAY_INT_CountDownTimers();
}

VORN_DELAY_Timer_t* VORN_DELAY_TimerCreate(uint32_t ReloadValue, uint8_t AutoReload, uint8_t StartTimer,
                                           void (*VORN_DELAY_CustomTimerCallback)(void*), void* UserParameters) {
  if (CustomTimers.Count >= VORN_DELAY_MAX_CUSTOM_TIMERS) return nullptr;
  if (VORN_DELAY_CustomTimerCallback == nullptr || VORN_DELAY_INT_CountingDown != 0u) return nullptr;

  VORN_DELAY_Timer_t* const timer = static_cast<VORN_DELAY_Timer_t*>(malloc(sizeof(VORN_DELAY_Timer_t)));
  if (timer == nullptr) return nullptr;
  timer->ARR = ReloadValue;
  timer->CNT = timer->ARR;
  timer->AutoReload = AutoReload;
  timer->Enabled = StartTimer;
  timer->Callback = VORN_DELAY_CustomTimerCallback;
  timer->UserParameters = UserParameters;

  // The entry is in place before the count covers it: a tick between the two stores never
  // meets a counted entry without its timer. Both are volatile, so they stay in this order.
  const uint8_t count = CustomTimers.Count;
  CustomTimers.Timers[count] = timer;
  CustomTimers.Count = static_cast<uint8_t>(count + 1u);
  return timer;
}

void VORN_DELAY_TimerDelete(VORN_DELAY_Timer_t* Timer) {
  if (VORN_DELAY_INT_CountingDown != 0u) return;

  const uint8_t count = CustomTimers.Count;
  uint8_t index = 0;
  while (index < count && CustomTimers.Timers[index] != Timer) index++;
  if (index == count) return;  // not registered: nothing changes, nothing is freed

  VORN_DELAY_Timer_t* const timer = CustomTimers.Timers[index];
  const uint32_t primask = __get_PRIMASK();
  __disable_irq();
  for (uint8_t i = index; i + 1u < count; i++) {
    CustomTimers.Timers[i] = CustomTimers.Timers[i + 1u];
  }
  CustomTimers.Count = static_cast<uint8_t>(count - 1u);
  if (primask == 0u) __enable_irq();  // masked on entry: stays masked

  free(timer);
}

VORN_DELAY_Timer_t* VORN_DELAY_TimerStop(VORN_DELAY_Timer_t* Timer) {
  Timer->Enabled = 0;
  return Timer;
}

VORN_DELAY_Timer_t* VORN_DELAY_TimerStart(VORN_DELAY_Timer_t* Timer) {
  Timer->Enabled = 1;
  return Timer;
}

VORN_DELAY_Timer_t* VORN_DELAY_TimerReset(VORN_DELAY_Timer_t* Timer) {
  Timer->CNT = Timer->ARR;
  return Timer;
}

VORN_DELAY_Timer_t* VORN_DELAY_TimerAutoReload(VORN_DELAY_Timer_t* Timer, uint8_t AutoReload) {
  Timer->AutoReload = AutoReload;
  return Timer;
}

VORN_DELAY_Timer_t* VORN_DELAY_TimerAutoReloadValue(VORN_DELAY_Timer_t* Timer, uint32_t AutoReloadValue) {
  Timer->ARR = AutoReloadValue;
  return Timer;
}

}  // extern "C"
