// A small image for the emulator's own tests: the real start-up code, a SysTick handler that
// counts and clobbers the floating-point registers, and functions the tests call or make main
// run (through `command`, written at main's entry).
#include <cstdint>

#include "stm32f4xx.h"
#include "system_stm32f4xx.h"

extern "C" {

volatile uint32_t command;
volatile uint32_t ticks;
volatile uint32_t tick_ipsr;
volatile uint32_t waits_done;
volatile uint32_t masked_before, masked_during, masked_after;
uint32_t zero_initialised;
uint32_t initialised = 0x5EED1234u;

enum Command : uint32_t {
  kIdle = 0,
  kTickLoop = 1,
  kCountFlagLoop = 2,
  kSleepLoop = 3,
  kBoundedWaits = 4,
  kFlagWait = 5,
  kRegisterCountdowns = 6,
  kDisplayDriver = 7,
  kAlikeReads = 8,
  kPureSums = 9,
};
volatile uint32_t host_flag, flag_seen;

// A bounded wait as drivers write them: a counter in memory, a status register polled; and a
// counted delay on a volatile local. What is left of each wait is kept.
volatile uint32_t wait_counter;
volatile uint32_t waits_left[64];
static void counted_delay(uint32_t passes) {
  volatile uint32_t n = passes;
  while (n != 0) n = n - 1;
}

// A wait counted down in a register, reading a port each pass, as a display driver times its
// enable pulse.
__attribute__((noinline)) static void register_countdown(uint32_t passes) {
  while (passes-- != 0) (void)GPIOD->IDR;
}

// A bounded wait as an I2C driver writes it, entered straight after a short wait: a status flag
// read by a call (an event check; its return is a second branch back each pass) or in the loop
// itself, a counter in memory counting down. I2C1's clock is off: SB never comes. What is left
// of the counter comes back.
__attribute__((noinline)) uint32_t bus_status() { return I2C1->SR1; }
__attribute__((noinline)) uint32_t poll_after_wait(uint32_t passes, uint32_t through_call) {
  register_countdown(3);
  wait_counter = passes;
  if (through_call != 0) {
    while ((bus_status() & I2C_SR1_SB) == 0) {
      wait_counter = wait_counter - 1;
      if (wait_counter == 0) break;
    }
  } else {
    while ((I2C1->SR1 & I2C_SR1_SB) == 0) {
      wait_counter = wait_counter - 1;
      if (wait_counter == 0) break;
    }
  }
  return wait_counter;
}

// A display on port E, driven as a byte-wide bus: data PE0-7, strobe PE8 (the display latches
// a byte on its falling edge), register select PE9, read PE12. The display holds busy (PE10)
// high while it works and toggles its sync line (PE11) on its own: the tests model it.
constexpr uint32_t kDisplayData = 0xFFu, kDisplayStrobe = 1u << 8, kDisplaySelect = 1u << 9,
                   kDisplayBusy = 1u << 10, kDisplaySync = 1u << 11, kDisplayRead = 1u << 12;
constexpr uint32_t kModeInput = 0, kModeOutput = 1, kPullNone = 0, kPullUp = 1, kPullDown = 2;
constexpr uint32_t kDisplayRows = 8, kDisplayColumns = 4;

// What the display shows, a row to a word (its first column in the low byte); the host may
// change it while the driver runs.
uint32_t display_image[kDisplayRows] = {0x22112211, 0x44334433, 0x22112211, 0x66556655,
                                        0x22112211, 0x44334433, 0x22112211, 0x00770077};
volatile uint32_t display_frames;
volatile uint32_t display_status[16];     // the status byte read back after each frame, by frame
volatile uint32_t display_row_polls[kDisplayRows];  // busy polls of each row's last sending
volatile uint32_t display_sync_polls;

// The pins of `port` named in `pins` set up as a GPIO_Init does it: one pin after the other, a
// read-modify-write of each of its fields.
__attribute__((noinline)) void pins_init(GPIO_TypeDef* port, uint32_t pins, uint32_t mode, uint32_t pull) {
  for (uint32_t pin = 0; pin < 16; ++pin) {
    if ((pins >> pin & 1u) == 0) continue;
    const uint32_t shift = 2 * pin;
    port->MODER = (port->MODER & ~(3u << shift)) | (mode << shift);
    port->OSPEEDR = (port->OSPEEDR & ~(3u << shift)) | (2u << shift);
    port->PUPDR = (port->PUPDR & ~(3u << shift)) | (pull << shift);
  }
}

// Polls the busy line until the display is ready; the polls it took.
__attribute__((noinline)) uint32_t display_wait_ready() {
  uint32_t polls = 0;
  while ((GPIOE->IDR & kDisplayBusy) != 0) ++polls;
  return polls;
}

// One byte to the display, a command (select 0) or data, then the wait while it takes it.
__attribute__((noinline)) uint32_t display_write(uint32_t byte, uint32_t select) {
  GPIOE->BSRRH = static_cast<uint16_t>(kDisplayData | kDisplaySelect);
  GPIOE->BSRRL = static_cast<uint16_t>((byte & kDisplayData) | select);
  GPIOE->BSRRL = kDisplayStrobe;
  register_countdown(6);
  GPIOE->BSRRH = kDisplayStrobe;
  return display_wait_ready();
}

// One row of the image: its address, then its bytes, inverted while the sync line is high (the
// display's odd field). A blank row is not sent.
__attribute__((noinline)) uint32_t display_send_row(uint32_t row) {
  uint32_t pixels = display_image[row];
  if (pixels == 0) return 0;
  if ((GPIOE->IDR & kDisplaySync) != 0) pixels = ~pixels;
  uint32_t polls = display_write(0x80u | row, 0);
  for (uint32_t column = 0; column < kDisplayColumns; ++column, pixels >>= 8)
    polls += display_write(pixels & 0xFFu, kDisplaySelect);
  return polls;
}

// The display's status byte: the bus turned round (its pins made inputs), read while the strobe
// is high, and turned back.
__attribute__((noinline)) uint32_t display_read_status() {
  pins_init(GPIOE, kDisplayData, kModeInput, kPullDown);
  GPIOE->BSRRL = kDisplayRead | kDisplayStrobe;
  register_countdown(4);
  const uint32_t status = GPIOE->IDR & kDisplayData;
  GPIOE->BSRRH = kDisplayStrobe;
  GPIOE->BSRRH = kDisplayRead;
  pins_init(GPIOE, kDisplayData, kModeOutput, kPullNone);
  return status;
}

// Waits for the sync line to be high, the start of a field; the polls it took.
__attribute__((noinline)) uint32_t display_wait_sync() {
  uint32_t polls = 0;
  while ((GPIOE->IDR & kDisplaySync) == 0) ++polls;
  return polls;
}

// Reads port E's input `passes` times into two registers in turn, nothing looking at them, then
// the sync line: only while it is high is the first register's last answer kept in `*keep`.
// Neither the stores nor the return take a value from those reads on the other path.
volatile uint32_t alike_kept[4];
volatile uint32_t alike_sum;
__attribute__((noinline)) void alike_reads(uint32_t passes, volatile uint32_t* keep) {
  __asm volatile(
      "1: ldr r2, [%1]\n"
      "   ldr r3, [%1]\n"
      "   subs %0, %0, #1\n"
      "   bne 1b\n"
      "   ldr r3, [%1]\n"
      "   tst r3, %3\n"
      "   beq 2f\n"
      "   str r2, [%2]\n"
      "2: movs r2, #0\n"
      "   movs r3, #0\n"
      : "+r"(passes)
      : "r"(&GPIOE->IDR), "r"(keep), "r"(kDisplaySync)
      : "r2", "r3", "cc", "memory");
}

// Every register the caller may hold live, written.
static inline void clobber_fp() {
  __asm volatile(
      "vmov.f32 s0, #1.0\n vmov.f32 s1, #2.0\n vmov.f32 s2, #3.0\n vmov.f32 s3, #4.0\n"
      "vmov.f32 s4, #5.0\n vmov.f32 s5, #6.0\n vmov.f32 s6, #7.0\n vmov.f32 s7, #8.0\n"
      "vmov.f32 s8, #9.0\n vmov.f32 s9, #10.0\n vmov.f32 s10, #11.0\n vmov.f32 s11, #12.0\n"
      "vmov.f32 s12, #13.0\n vmov.f32 s13, #14.0\n vmov.f32 s14, #15.0\n vmov.f32 s15, #16.0\n"
      "mov r0, #0x00C00000\n vmsr fpscr, r0\n"  // round towards zero, flags cleared
      ::: "r0", "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11", "s12", "s13", "s14",
      "s15", "memory");
}

volatile uint32_t pend_irqs_in_tick;
// Every tick pends EXTI0, which preempts it and uses the FPU too (nest_fp_in_ticks()).
volatile uint32_t nest_fp_in_tick;
volatile uint32_t exti0_runs, exti1_runs, exti0_ipsr, exti0_seen_in_tick, exti1_seen_in_tick;
void EXTI0_IRQHandler() {
  exti0_runs = exti0_runs + 1;
  exti0_ipsr = __get_IPSR();
  if (nest_fp_in_tick) clobber_fp();
}
void EXTI1_IRQHandler() { exti1_runs = exti1_runs + 1; }

volatile uint32_t heartbeat_in_tick;
// The board's LED (PD12) blinked from the tick: a driver call made in handler mode.
__attribute__((noinline)) void heartbeat() {
  if (GPIOD->ODR & (1u << 12)) GPIOD->BSRRH = 1u << 12;
  else GPIOD->BSRRL = 1u << 12;
}

void SysTick_Handler() {
  ticks = ticks + 1;
  tick_ipsr = __get_IPSR();
  if (heartbeat_in_tick && (ticks & 7u) == 0) heartbeat();
  if (pend_irqs_in_tick) {
    // EXTI0 has a higher priority than the tick and preempts it; EXTI1 the same as the tick,
    // so it waits until the tick returns.
    pend_irqs_in_tick = 0;
    NVIC->ISPR[0] = (1u << 6) | (1u << 7);
    __asm volatile("dsb\n isb" ::: "memory");
    exti0_seen_in_tick = exti0_runs;
    exti1_seen_in_tick = exti1_runs;
  }
  if (nest_fp_in_tick) {  // EXTI0 preempts before this handler's own first FPU instruction
    NVIC->ISPR[0] = 1u << 6;
    __asm volatile("dsb\n isb" ::: "memory");
  }
  // A handler that uses the FPU in every register the caller may hold live: the interrupted
  // code must not notice.
  clobber_fp();
}

volatile uint32_t svc_ipsr;
volatile uint32_t svc_r0;
// SVCall's handler sees the caller's r0 in the stacked frame.
void __attribute__((naked)) SVC_Handler() {
  __asm volatile(
      "mrs r1, ipsr\n ldr r2, =svc_ipsr\n str r1, [r2]\n"
      "ldr r1, [sp]\n ldr r2, =svc_r0\n str r1, [r2]\n bx lr\n .ltorg");
}
uint32_t supervisor_call(uint32_t value) {
  register uint32_t r0 __asm("r0") = value;
  __asm volatile("svc #1" : "+r"(r0) : : "memory");
  return r0;
}

void start_tick(uint32_t reload) { SysTick_Config(reload); }

void enable_exti_irqs() {
  NVIC_SetPriority(static_cast<IRQn_Type>(6), 4);   // byte 0x40
  NVIC_SetPriority(static_cast<IRQn_Type>(7), 15);  // byte 0xF0, as the tick
  NVIC->ISER[0] = (1u << 6) | (1u << 7);
  pend_irqs_in_tick = 1;
}

void nest_fp_in_ticks() {
  NVIC_SetPriority(static_cast<IRQn_Type>(6), 4);  // above the tick's 15
  NVIC->ISER[0] = 1u << 6;
  nest_fp_in_tick = 1;
}

// With interrupts masked across more than one tick period the tick stays pending and is taken
// right after unmasking, once.
void masked_wait(uint32_t passes) {
  __disable_irq();
  masked_before = ticks;
  for (uint32_t i = 0; i < passes; ++i) __asm volatile("nop");
  masked_during = ticks;
  __enable_irq();
  __asm volatile("nop");
  masked_after = ticks;
}

// Single-precision sums that stay in registers across many ticks; each round is computed once
// with interrupts masked and once with the tick running. Returns the rounds that differ.
volatile uint32_t fp_steps;  // read afresh, so that the two computations cannot be merged
static float fp_work() {
  const uint32_t steps = fp_steps;
  float a = 1.0f, b = 0.5f, c = 0.25f, d = 3.0f;
  for (uint32_t i = 0; i < steps; ++i) {
    a = a * 1.0001f + b;
    b = b * 0.9999f + c / 7.0f;
    c = c + d * 0.001f;
    d = d * 0.99f + 0.03f;
  }
  return a + b + c + d;
}
uint32_t fp_stress(uint32_t rounds, uint32_t steps) {
  uint32_t errors = 0;
  for (uint32_t r = 0; r < rounds; ++r) {
    __disable_irq();
    fp_steps = steps + r;
    const float reference = fp_work();
    __enable_irq();
    const float interrupted = fp_work();
    if (reference != interrupted) ++errors;
  }
  return errors;
}

// The call facility's cases.
int32_t sum_words(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f) {
  return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f;
}
int64_t mix_long(int32_t a, int64_t b, int32_t c, int64_t d) { return a + b * 3 - c + d * 5; }
float mix_float(float a, double b, float c, float d, double e) {
  return static_cast<float>(a * 1.0 + b * 10.0 + c * 100.0 + d * 1000.0 + e * 10000.0);
}
double div_double(double a, double b) { return a / b; }
float third(float x) { return x / 3.0f; }
struct Record {
  int32_t values[4];
  float scale;
  int32_t out;
};
int32_t scale_record(Record* r) {
  float sum = 0;
  for (int32_t v : r->values) sum += static_cast<float>(v);
  r->out = static_cast<int32_t>(sum * r->scale);
  return r->out;
}
// Two reads of SysTick VAL in one straight run of code, five instructions apart: how far the
// counter moved between them (it counts core cycles down).
uint32_t systick_read_spacing() {
  uint32_t first, second;
  __asm volatile(
      "ldr %0, [%2]\n adds r3, #1\n adds r3, #1\n adds r3, #1\n adds r3, #1\n adds r3, #1\n ldr %1, [%2]"
      : "=&r"(first), "=&r"(second)
      : "r"(0xE000E018u)
      : "r3", "cc");
  return first - second;
}
void hang() {
  for (;;) {
  }
}

// Faults.
uint32_t fault_unmapped_read() { return *reinterpret_cast<volatile uint32_t*>(0x30000000u); }
void fault_unmapped_write() { *reinterpret_cast<volatile uint32_t*>(0x30000004u) = 1; }
void fault_flash_write() { *reinterpret_cast<volatile uint32_t*>(0x08000100u) = 0; }
void fault_undefined() { __asm volatile("udf #0"); }
// A load multiple from an address that is not word-aligned (silicon takes a UsageFault; the
// engine loads): an instruction the interpreter leaves to the engine, in the middle of a block.
uint32_t unaligned_multiple_load() {
  uint32_t sum;
  __asm volatile("ldr r0, =0x20000001\n ldm r0, {r1, r2}\n adds %0, r1, r2" : "=r"(sum) : : "r0", "r1", "r2", "memory");
  return sum;
}
// `teq r4, r5` with bit 15 of its second halfword set, as a changed flash byte made it: the
// core takes it as undefined (UsageFault), in the middle of a block of plain instructions.
uint32_t fault_reserved_bit(uint32_t a) {
  uint32_t r;
  __asm volatile("adds %0, %1, #1\n .hword 0xEA94, 0x9A05\n adds %0, %0, #1" : "=r"(r) : "r"(a) : "cc");
  return r;
}
// A wait for the tick's COUNTFLAG, then a fault: the report lists the polls before it.
uint32_t fault_after_wait() {
  while ((SysTick->CTRL & SysTick_CTRL_COUNTFLAG_Msk) == 0) {
  }
  return *reinterpret_cast<volatile uint32_t*>(0x30000000u);
}
// A counted delay, then a fault: the delay's passes are part of the time the fault comes at.
uint32_t fault_after_delay() {
  counted_delay(300);
  return *reinterpret_cast<volatile uint32_t*>(0x30000000u);
}
// A counted wait on a RAM counter (Delay's loop: no register access, so its passes reach the
// clock only with the next event or access), then a fault.
// Words summed upwards from `from` until a read past the end of SRAM faults: the loop's blocks
// (the call, the load, the sum) have run many times before the pass whose read faults.
__attribute__((noinline)) uint32_t word_at(const volatile uint32_t* p) { return *p; }
uint32_t fault_reading_upwards(uint32_t from) {
  uint32_t sum = 0;
  for (const volatile uint32_t* p = reinterpret_cast<const volatile uint32_t*>(from);; ++p) sum += word_at(p);
  return sum;
}
uint32_t fault_after_counted_wait(uint32_t passes) {
  volatile uint32_t count = passes;
  while (count != 0) count = count - 1;
  return *reinterpret_cast<volatile uint32_t*>(0x30000000u);
}
// Counted loops over registers nobody should read: a reserved RCC offset (0x1C, between
// AHB3RSTR and APB1RSTR) and an address no peripheral answers (the gap below RCC).
__attribute__((noinline)) void read_reserved(uint32_t passes) {
  while (passes-- != 0) (void)*reinterpret_cast<volatile uint32_t*>(RCC_BASE + 0x1Cu);
}
__attribute__((noinline)) void read_unmodelled(uint32_t passes) {
  while (passes-- != 0) (void)*reinterpret_cast<volatile uint32_t*>(RCC_BASE - 0x400u);
}
// WWDG (interrupt 0) has no handler of its own.
void fault_unhandled_irq() {
  NVIC->ISER[0] = 1u;
  NVIC->ISPR[0] = 1u;
  __asm volatile("dsb\n isb" ::: "memory");
}
// Pends EXTI0 by a register write, then reads its handler's count in thread mode: the handler
// preempts at once (the barrier ends the block), so the count read includes it, every time.
volatile uint32_t exti0_runs_after_pend;
void pend_exti0_then_count() {
  NVIC->ISPR[0] = 1u << 6;
  __asm volatile("dsb\n isb" ::: "memory");
  exti0_runs_after_pend = exti0_runs;
}
// The same without a barrier, part-way through a loop: the handler runs at the first block
// start after the write, and the count each pass stored shows which one that was.
volatile uint32_t exti0_runs_by_pass[8];
void pend_exti0_mid_loop() {
  for (uint32_t i = 0; i < 8; ++i) {
    if (i == 3) NVIC->ISPR[0] = 1u << 6;
    exti0_runs_by_pass[i] = exti0_runs;
  }
}
void fault_pendsv() {
  SCB->ICSR = 1u << 28;
  __asm volatile("dsb\n isb" ::: "memory");
}

// A computation that touches no peripheral: a weighted sum over a table in RAM, every word and
// its place deciding the result. (No multiply-accumulate: the interpreter leaves MLA to the
// engine, and a call it cannot follow to its end is never recorded.)
uint32_t pure_table[8] = {3, 1, 4, 1, 5, 9, 2, 6};
volatile uint32_t pure_sums[4];
__attribute__((noipa)) uint32_t weighted_sum(const uint32_t* table, uint32_t n, uint32_t seed) {
  uint32_t sum = seed;
  for (uint32_t i = 0; i < n; ++i) sum = sum * 31u + (table[i] ^ i);
  return sum;
}

int main() {
  SystemInit();
  for (;;) {
    switch (command) {
      case kTickLoop: {
        start_tick(SystemCoreClock / 1000u);
        for (;;) {
          const uint32_t t = ticks;
          while (ticks == t) {
          }
          waits_done = waits_done + 1;
        }
      }
      case kCountFlagLoop: {
        // Counts wraps by COUNTFLAG alone, as a handler-mode Delayms does.
        SysTick->LOAD = SystemCoreClock / 1000u - 1u;
        SysTick->VAL = 0;
        SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_ENABLE_Msk;
        for (;;) {
          while ((SysTick->CTRL & SysTick_CTRL_COUNTFLAG_Msk) == 0) {
          }
          waits_done = waits_done + 1;
        }
      }
      case kBoundedWaits: {
        SysTick->LOAD = 3000u - 1u;  // a wrap every 3000 cycles: some waits time out, some do not
        SysTick->VAL = 0;
        SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_ENABLE_Msk;
        for (uint32_t i = 0;; ++i) {
          wait_counter = 100u + (i % 7) * 60u;
          while ((SysTick->CTRL & SysTick_CTRL_COUNTFLAG_Msk) == 0) {
            wait_counter = wait_counter - 1;
            if (wait_counter == 0) break;
          }
          waits_left[i % 64] = wait_counter;
          counted_delay(50u + i % 13);
          waits_done = waits_done + 1;
        }
      }
      case kRegisterCountdowns: {
        // Waits of many lengths, some cut by a tick and some not.
        start_tick(SystemCoreClock / 1000u);
        for (uint32_t i = 0;; ++i) {
          register_countdown(40u + (i % 11) * 97u);
          waits_done = waits_done + 1;
        }
      }
      case kDisplayDriver: {
        // Frames sent to the display on port E, with the tick blinking the LED meanwhile. The
        // frame and row counters stay in callee-saved registers across the driver's calls.
        RCC->AHB1ENR = RCC->AHB1ENR | RCC_AHB1ENR_GPIODEN | RCC_AHB1ENR_GPIOEEN;
        pins_init(GPIOE, kDisplayData | kDisplayStrobe | kDisplaySelect | kDisplayRead, kModeOutput, kPullNone);
        pins_init(GPIOE, kDisplayBusy | kDisplaySync, kModeInput, kPullUp);
        pins_init(GPIOD, 1u << 12, kModeOutput, kPullNone);
        heartbeat_in_tick = 1;
        start_tick(SystemCoreClock / 5000u);
        for (uint32_t frame = 0;; ++frame) {
          if ((frame & 3u) == 0) display_sync_polls = display_wait_sync();
          display_write(0x01, 0);  // home
          for (uint32_t row = 0; row < kDisplayRows; ++row) display_row_polls[row] = display_send_row(row);
          display_status[frame % 16] = display_read_status();
          display_frames = frame + 1;
        }
      }
      case kAlikeReads: {
        // Runs of alike reads of many lengths, some of whose answers are kept, on the display
        // bus's pins as the display driver sets them up, with the tick going.
        RCC->AHB1ENR = RCC->AHB1ENR | RCC_AHB1ENR_GPIOEEN;
        pins_init(GPIOE, kDisplayBusy | kDisplaySync, kModeInput, kPullUp);
        start_tick(SystemCoreClock / 5000u);
        for (uint32_t i = 0;; ++i) {
          alike_reads(3u + (i & 3u), &alike_kept[i & 3u]);
          alike_sum = alike_sum + (alike_kept[i & 3u] ^ i);  // every answer kept counts
          waits_done = waits_done + 1;
        }
      }
      case kPureSums: {
        // The same four computations over and over, until the host changes the table; passes
        // of two lengths in turn, so that no two in a row are alike.
        for (uint32_t i = 0;; ++i) {
          pure_sums[i & 3u] = weighted_sum(pure_table, 6u + (i & 1u), i & 3u);
          waits_done = waits_done + 1;
        }
      }
      case kFlagWait: {
        // Waits on a flag that only the host sets, between two runs.
        while (host_flag == 0) {
        }
        flag_seen = flag_seen + 1;
        command = kIdle;
        break;
      }
      case kSleepLoop: {
        start_tick(SystemCoreClock / 1000u);
        for (;;) {
          __asm volatile("wfi");
          waits_done = waits_done + 1;
        }
      }
      default:
        break;
    }
  }
}

}  // extern "C"
