// HD44780 driver over a 4-bit bus on port D, through the peripheral-library GPIO calls.
#include "lcd_hd44780.h"

#include <cstdio>

#include "stm32f4xx_gpio.h"
#include "stm32f4xx_rcc.h"

namespace {

constexpr uint16_t LCD_RS = GPIO_Pin_0;   // 0 instruction, 1 data
constexpr uint16_t LCD_DB4 = GPIO_Pin_1;
constexpr uint16_t LCD_RW = GPIO_Pin_2;   // 0 write, 1 read
constexpr uint16_t LCD_DB5 = GPIO_Pin_3;
constexpr uint16_t LCD_E = GPIO_Pin_4;
constexpr uint16_t LCD_DB6 = GPIO_Pin_5;
constexpr uint16_t LCD_DB7 = GPIO_Pin_7;  // also the busy flag on a status read
constexpr uint16_t LCD_ALL_LINES = 0xBF;
constexpr uint16_t LCD_DATA_LINES = 0xAA;
constexpr uint16_t LCD_CONTROL_LINES = 0x15;
constexpr uint16_t LCD_RS_RW = 0x05;
static_assert(LCD_ALL_LINES == (LCD_RS | LCD_RW | LCD_E | LCD_DB4 | LCD_DB5 | LCD_DB6 | LCD_DB7));
static_assert(LCD_DATA_LINES == (LCD_DB4 | LCD_DB5 | LCD_DB6 | LCD_DB7));
static_assert(LCD_CONTROL_LINES == (LCD_RS | LCD_RW | LCD_E));
static_assert(LCD_RS_RW == (LCD_RS | LCD_RW));

constexpr unsigned LCD_NIBBLE_BITS = 4;
constexpr uint8_t LCD_NIBBLE_MASK = 0x0F;
// Data line of nibble bits 0 to 3.
constexpr uint16_t LCD_NIBBLE_LINES[LCD_NIBBLE_BITS] = {LCD_DB4, LCD_DB5, LCD_DB6, LCD_DB7};

constexpr uint8_t LCD_STATUS_BUSY = 0x80;
constexpr uint8_t LCD_NIBBLE_8BIT = 0x3;  // function set, 8-bit interface (high nibble)
constexpr uint8_t LCD_NIBBLE_4BIT = 0x2;  // function set, 4-bit interface (high nibble)
constexpr uint8_t LCD_FUNCTION_4BIT_2LINES_5X8 = 0x28;
constexpr uint8_t LCD_DISPLAY_OFF = 0x08;
constexpr uint8_t LCD_CLEAR = 0x01;
constexpr uint8_t LCD_ENTRY_INCREMENT = 0x06;
constexpr uint8_t LCD_DISPLAY_ON = 0x0C;  // cursor and blinking off
constexpr uint8_t LCD_SET_DDRAM_ADDRESS = 0x80;
constexpr uint8_t LCD_ROW_STRIDE = 64;  // row 1 starts at 0x40

// The fastest core clock the chip allows; every counted wait is counted at it.
constexpr uint32_t LCD_CORE_HZ_MAX = 168000000u;

// Counted start-up waits (passes of lcd_INT_CountedLoop). The HD44780U's initialisation by
// instruction: more than 40 ms after VCC reaches 2.7 V (the Discovery may power the module
// from 3 V) before the first function set, more than 4.1 ms after it, more than 100 us after the
// second; after the third and after the switch to 4 bits, one function set's execution time,
// 37 us at the typical 270 kHz and 37 us * 270 / 190 = 52.6 us at the slowest oscillator.
constexpr uint32_t LCD_POWER_ON_WAIT_NS = 40000000;
constexpr uint32_t LCD_FIRST_FUNCTION_SET_WAIT_NS = 4100000;
constexpr uint32_t LCD_SECOND_FUNCTION_SET_WAIT_NS = 100000;
constexpr uint32_t LCD_INSTRUCTION_SLOWEST_NS = 52600;
// A pass reads port D's input register, then loads, increments and stores the volatile counter
// and loads it again for the compare, then compares and branches: seven instructions, at least
// one core cycle each (11 on the Cortex-M4 at 168 MHz). Counted at that floor and at the
// fastest core clock, 168 MHz, so that a slower clock or a slower pass only lengthens the waits.
constexpr uint32_t LCD_COUNTED_PASS_MIN_CYCLES = 7;
constexpr uint32_t lcd_INT_CountedPassesFor(uint32_t ns) {
  const uint64_t cycles = (static_cast<uint64_t>(ns) * LCD_CORE_HZ_MAX + 999999999u) / 1000000000u;
  return static_cast<uint32_t>((cycles + LCD_COUNTED_PASS_MIN_CYCLES - 1) / LCD_COUNTED_PASS_MIN_CYCLES);
}
constexpr uint32_t LCD_POWER_ON_PASSES = lcd_INT_CountedPassesFor(LCD_POWER_ON_WAIT_NS);
// After each of the three 0x3 function sets.
constexpr uint32_t LCD_FUNCTION_SET_PASSES[3] = {
    lcd_INT_CountedPassesFor(LCD_FIRST_FUNCTION_SET_WAIT_NS),
    lcd_INT_CountedPassesFor(LCD_SECOND_FUNCTION_SET_WAIT_NS),
    lcd_INT_CountedPassesFor(LCD_INSTRUCTION_SLOWEST_NS),
};
constexpr uint32_t LCD_INTERFACE_PASSES = lcd_INT_CountedPassesFor(LCD_INSTRUCTION_SLOWEST_NS);
// 40 ms * 168 MHz / 7 cycles; 4.1 ms, 100 us and 52.6 us likewise.
static_assert(LCD_POWER_ON_PASSES == 960000);
static_assert(LCD_FUNCTION_SET_PASSES[0] == 98400 && LCD_FUNCTION_SET_PASSES[1] == 2400);
static_assert(LCD_FUNCTION_SET_PASSES[2] == 1263 && LCD_INTERFACE_PASSES == 1263);

// Bus timing of the controller, from its slower (2.7-4.5 V) column: E high at least 450 ns
// (PWEH), which also covers the 360 ns until read data is valid (tDDR) and the 195 ns data
// set-up before E falls (tDSW); E cycle at least 1000 ns (tcycE), so E stays low 550 ns before
// it rises again, which also covers the 60 ns RS/RW set-up (tAS).
constexpr uint32_t LCD_E_HIGH_MIN_NS = 450;
constexpr uint32_t LCD_E_CYCLE_MIN_NS = 1000;
constexpr uint32_t LCD_DATA_SETUP_MIN_NS = 195;
constexpr uint32_t LCD_READ_DELAY_MAX_NS = 360;
constexpr uint32_t LCD_ADDRESS_SETUP_MIN_NS = 60;
static_assert(LCD_E_HIGH_MIN_NS >= LCD_DATA_SETUP_MIN_NS && LCD_E_HIGH_MIN_NS >= LCD_READ_DELAY_MAX_NS);
static_assert(LCD_E_CYCLE_MIN_NS - LCD_E_HIGH_MIN_NS >= LCD_ADDRESS_SETUP_MIN_NS);
// A quarter above each minimum: room for a pass a cycle shorter than counted (6 of 7) and
// for the core clock's tolerance, and no more.
constexpr uint32_t lcd_INT_WithMargin(uint32_t ns) { return ns + ns / 4; }
constexpr uint32_t LCD_E_HIGH_NS = lcd_INT_WithMargin(LCD_E_HIGH_MIN_NS);
constexpr uint32_t LCD_E_LOW_NS = lcd_INT_WithMargin(LCD_E_CYCLE_MIN_NS - LCD_E_HIGH_MIN_NS);

// A calibrated-wait pass (lcd_INT_Wait) is a decrement, a load of port D's input register, a
// compare and a taken branch: on the Cortex-M4 1 + 2 + 1 + 3 = 7 core cycles with the loop in
// the flash cache (the load takes 2, the branch refills the pipeline). Counted at that length
// and at the fastest core clock the chip allows, 168 MHz, so that a slower clock only lengthens
// the waits.
constexpr uint32_t LCD_WAIT_PASS_CYCLES = 7;
constexpr uint32_t lcd_INT_PassesFor(uint32_t ns) {
  const uint64_t cycles = (static_cast<uint64_t>(ns) * LCD_CORE_HZ_MAX + 999999999u) / 1000000000u;
  return static_cast<uint32_t>((cycles + LCD_WAIT_PASS_CYCLES - 1) / LCD_WAIT_PASS_CYCLES);
}
constexpr uint32_t LCD_E_HIGH_PASSES = lcd_INT_PassesFor(LCD_E_HIGH_NS);
constexpr uint32_t LCD_E_LOW_PASSES = lcd_INT_PassesFor(LCD_E_LOW_NS);
static_assert(LCD_E_HIGH_PASSES == 14 && LCD_E_LOW_PASSES == 17);  // 98 and 119 cycles: 583 and 708 ns

// After a byte the first status read waits for the controller's usual execution time at its
// nominal 270 kHz (HD44780U: 37 us an instruction, clear and return home 1.52 ms, 4 us more
// for the address update after a data write), so that it mostly finds the controller ready at
// once; a slower oscillator only costs a few more polls. Counted at 168 MHz like the E waits,
// less the poll's own E low wait, which comes before the E rise that samples the flag.
constexpr uint32_t LCD_INSTRUCTION_USUAL_NS = 37000;
constexpr uint32_t LCD_ADDRESS_UPDATE_NS = 4000;
constexpr uint32_t LCD_CLEAR_OR_HOME_USUAL_NS = 1520000;
constexpr uint8_t LCD_LONG_COMMANDS_BELOW = 0x04;  // 0x01 clear, 0x02 and 0x03 return home
constexpr uint32_t lcd_INT_FirstPollPasses(uint32_t usual_ns) { return lcd_INT_PassesFor(usual_ns - LCD_E_LOW_NS); }
constexpr uint32_t LCD_FIRST_POLL_INSTRUCTION_PASSES = lcd_INT_FirstPollPasses(LCD_INSTRUCTION_USUAL_NS);
constexpr uint32_t LCD_FIRST_POLL_DATA_PASSES =
    lcd_INT_FirstPollPasses(LCD_INSTRUCTION_USUAL_NS + LCD_ADDRESS_UPDATE_NS);
constexpr uint32_t LCD_FIRST_POLL_CLEAR_PASSES = lcd_INT_FirstPollPasses(LCD_CLEAR_OR_HOME_USUAL_NS);

// Busy-flag wait bound, after the first wait. Each poll holds two nibble reads of at least one
// E cycle (1000 ns) each, so 1200 polls last at least 2.4 ms: more than the longest instruction
// at the slowest oscillator (clear and home: 1.52 ms at the nominal 270 kHz, 2.16 ms at
// 190 kHz). A poll takes about 4.5 us at 168 MHz, so the wait ends after some 5.5 ms. A
// display that stays busy that long is missing or its data lines float.
constexpr uint32_t LCD_POLL_MIN_NS = 2 * LCD_E_CYCLE_MIN_NS;
constexpr uint32_t LCD_BUSY_WAIT_MIN_NS = 2400000;
constexpr uint32_t LCD_BUSY_WAIT_MAX_POLLS = LCD_BUSY_WAIT_MIN_NS / LCD_POLL_MIN_NS;
static_assert(LCD_BUSY_WAIT_MAX_POLLS == 1200);
// Once a wait has run out, later bytes poll only long enough for an ordinary instruction at the
// slowest oscillator (52.6 us) with room to spare: the first wait with the first poll's E low
// (37 us) and 12 polls, at least 37 + 24 us, so that the arm's loop keeps its pace without the screen, while a display that
// answers again is waited for properly.
constexpr uint32_t LCD_BUSY_RETRY_POLLS = 12;
static_assert(LCD_INSTRUCTION_USUAL_NS + LCD_BUSY_RETRY_POLLS * LCD_POLL_MIN_NS > LCD_INSTRUCTION_SLOWEST_NS);

// The one pin set-up record, reused for every pin change.
GPIO_InitTypeDef GPIO_InitStructure;
// Set when a busy wait ran out, cleared by the next ready status.
bool lcd_unresponsive = false;

void lcd_INT_Read(void) {
  const uint32_t idr = GPIOD->IDR;
  (void)idr;
}

// Kept out of line so that every call runs the same counted loop.
__attribute__((noinline)) void lcd_INT_Wait(uint32_t passes) {
  while (passes-- != 0) lcd_INT_Read();
}

// The start-up loop: a volatile counter, and a read of the input register each pass so that
// the loop's length is tied to bus cycles as well as instructions (the host build, where
// firmware runs natively, counts only bus cycles).
void lcd_INT_CountedLoop(uint32_t passes) {
  volatile uint32_t count = 0;
  while (count < passes) {
    lcd_INT_Read();
    count = count + 1;
  }
}

void lcd_INT_WaitReady(uint32_t first_wait_passes) {
  lcd_INT_Wait(first_wait_passes);
  const uint32_t polls = lcd_unresponsive ? LCD_BUSY_RETRY_POLLS : LCD_BUSY_WAIT_MAX_POLLS;
  for (uint32_t poll = 0; poll < polls; ++poll) {
    if ((LCD_ReadStatus() & LCD_STATUS_BUSY) == 0) {
      lcd_unresponsive = false;
      return;
    }
  }
  lcd_unresponsive = true;
}

void lcd_INT_DataLines(GPIOMode_TypeDef mode) {
  GPIO_InitStructure.GPIO_Pin = LCD_DATA_LINES;
  GPIO_InitStructure.GPIO_Mode = mode;
  GPIO_Init(GPIOD, &GPIO_InitStructure);
}

// High nibble first, then low; RS and RW are already set for the register written.
void lcd_INT_WriteByte(unsigned char byte, uint32_t first_wait_passes) {
  lcd_writenibble(static_cast<unsigned char>(byte >> LCD_NIBBLE_BITS));
  lcd_writenibble(static_cast<unsigned char>(byte & LCD_NIBBLE_MASK));
  lcd_INT_WaitReady(first_wait_passes);
}

}  // namespace

extern "C" {

void lcd_writenibble(unsigned char nibbleToWrite) {
  lcd_INT_Wait(LCD_E_LOW_PASSES);
  GPIO_WriteBit(GPIOD, LCD_E, Bit_SET);
  for (unsigned bit = 0; bit < LCD_NIBBLE_BITS; ++bit) {
    GPIO_WriteBit(GPIOD, LCD_NIBBLE_LINES[bit], static_cast<BitAction>(nibbleToWrite & (1u << bit)));
  }
  lcd_INT_Wait(LCD_E_HIGH_PASSES);
  GPIO_WriteBit(GPIOD, LCD_E, Bit_RESET);
}

unsigned char LCD_ReadNibble(void) {
  lcd_INT_Wait(LCD_E_LOW_PASSES);
  GPIO_WriteBit(GPIOD, LCD_E, Bit_SET);
  lcd_INT_Wait(LCD_E_HIGH_PASSES);
  unsigned char nibble = 0;
  for (unsigned bit = 0; bit < LCD_NIBBLE_BITS; ++bit) {
    nibble = static_cast<unsigned char>(nibble | (GPIO_ReadInputDataBit(GPIOD, LCD_NIBBLE_LINES[bit]) << bit));
  }
  GPIO_WriteBit(GPIOD, LCD_E, Bit_RESET);
  return nibble;
}

unsigned char LCD_ReadStatus(void) {
  lcd_INT_DataLines(GPIO_Mode_IN);
  GPIO_WriteBit(GPIOD, LCD_RW, Bit_SET);
  GPIO_WriteBit(GPIOD, LCD_RS, Bit_RESET);
  unsigned char status = static_cast<unsigned char>(LCD_ReadNibble() << LCD_NIBBLE_BITS);
  status = static_cast<unsigned char>(status | LCD_ReadNibble());
  lcd_INT_DataLines(GPIO_Mode_OUT);
  return status;
}

void lcd_writedata(unsigned char dataToWrite) {
  GPIO_WriteBit(GPIOD, LCD_RW, Bit_RESET);
  GPIO_WriteBit(GPIOD, LCD_RS, Bit_SET);
  lcd_INT_WriteByte(dataToWrite, LCD_FIRST_POLL_DATA_PASSES);
}

void lcd_writecommand(unsigned char commandToWrite) {
  GPIO_WriteBit(GPIOD, LCD_RS_RW, Bit_RESET);
  lcd_INT_WriteByte(commandToWrite, commandToWrite < LCD_LONG_COMMANDS_BELOW ? LCD_FIRST_POLL_CLEAR_PASSES
                                                                            : LCD_FIRST_POLL_INSTRUCTION_PASSES);
}

void lcd_locate(unsigned char x, unsigned char y) {
  const auto row_start = static_cast<unsigned char>(y * LCD_ROW_STRIDE);
  const auto address = static_cast<unsigned char>(row_start + x);
  lcd_writecommand(static_cast<unsigned char>(LCD_SET_DDRAM_ADDRESS | address));
}

void lcd_str(unsigned char* text) {
  for (; *text != 0; ++text) lcd_writedata(*text);
}

void lcd_strxy(unsigned char* text, unsigned char x, unsigned char y) {
  lcd_locate(x, y);
  lcd_str(text);
}

void lcd_cls(void) { lcd_writecommand(LCD_CLEAR); }

void lcd_int(int a) {
  char text[10];
  std::snprintf(text, sizeof text, "%d", a);
  lcd_str(reinterpret_cast<unsigned char*>(text));
}

void lcd_intxy(int n, unsigned char x, unsigned char y) {
  lcd_locate(x, y);
  lcd_int(n);
}

void lcd_init(void) {
  lcd_unresponsive = false;
  RCC_AHB1PeriphClockCmd(RCC_AHB1Periph_GPIOD, ENABLE);

  GPIO_InitStructure.GPIO_Pin = LCD_ALL_LINES;
  GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
  GPIO_InitStructure.GPIO_Mode = GPIO_Mode_OUT;
  GPIO_Init(GPIOD, &GPIO_InitStructure);
  GPIO_ResetBits(GPIOD, LCD_CONTROL_LINES);

  lcd_INT_CountedLoop(LCD_POWER_ON_PASSES);
  // The interface width is not known yet: bare nibbles, no busy flag until it is set.
  // Three function sets bring the interface into step whatever it held (after a reset of the
  // MCU alone the display may be halfway through a 4-bit byte).
  for (uint32_t passes : LCD_FUNCTION_SET_PASSES) {
    lcd_writenibble(LCD_NIBBLE_8BIT);
    lcd_INT_CountedLoop(passes);
  }
  lcd_writenibble(LCD_NIBBLE_4BIT);
  lcd_INT_CountedLoop(LCD_INTERFACE_PASSES);

  lcd_writecommand(LCD_FUNCTION_4BIT_2LINES_5X8);
  lcd_writecommand(LCD_DISPLAY_OFF);
  lcd_writecommand(LCD_CLEAR);
  lcd_writecommand(LCD_ENTRY_INCREMENT);
  lcd_writecommand(LCD_DISPLAY_ON);
}

}  // extern "C"
