// Every register model of the chip against the contract in core/peripheral.h: what the
// fast-forward of the CPU (sim/cpu/fast_forward) rests on.
#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "board/stm32f407.h"
#include "core/bus.h"
#include "core/time.h"
#include "core/peripheral.h"

namespace sim {
namespace {

struct Block {
  const char* name;
  uint32_t base;
  uint32_t size;
};

// The chip's register blocks (RM0090 table 1; the system control space of the Cortex-M4).
std::vector<Block> blocks() {
  std::vector<Block> out;
  static const char* kPorts[] = {"GPIOA", "GPIOB", "GPIOC", "GPIOD", "GPIOE", "GPIOF",
                                 "GPIOG", "GPIOH", "GPIOI", "GPIOJ", "GPIOK"};
  for (int p = 0; p < Stm32f407::kGpioPorts; ++p) out.push_back({kPorts[p], 0x40020000u + 0x400u * p, 0x400});
  const Block fixed[] = {
      {"TIM2", 0x40000000u, 0x400}, {"TIM3", 0x40000400u, 0x400}, {"TIM4", 0x40000800u, 0x400},
      {"TIM5", 0x40000C00u, 0x400}, {"TIM6", 0x40001000u, 0x400}, {"TIM7", 0x40001400u, 0x400},
      {"TIM12", 0x40001800u, 0x400}, {"TIM13", 0x40001C00u, 0x400}, {"TIM14", 0x40002000u, 0x400},
      {"I2C1", 0x40005400u, 0x400}, {"I2C2", 0x40005800u, 0x400}, {"I2C3", 0x40005C00u, 0x400},
      {"PWR", 0x40007000u, 0x400}, {"TIM1", 0x40010000u, 0x400}, {"TIM8", 0x40010400u, 0x400},
      {"TIM9", 0x40014000u, 0x400}, {"TIM10", 0x40014400u, 0x400}, {"TIM11", 0x40014800u, 0x400},
      {"RCC", 0x40023800u, 0x400}, {"FLASH", 0x40023C00u, 0x400}, {"SysTick", 0xE000E010u, 0x10},
      {"NVIC", 0xE000E100u, 0x400}, {"SCB", 0xE000ED00u, 0x90},
  };
  out.insert(out.end(), std::begin(fixed), std::end(fixed));
  return out;
}

// Every word of every block, read through the bus as the core reads it.
std::map<uint32_t, uint32_t> read_all(Stm32f407& chip) {
  std::map<uint32_t, uint32_t> values;
  for (const Block& b : blocks())
    for (uint32_t offset = 0; offset < b.size; offset += 4) values[b.base + offset] = chip.bus().read(b.base + offset, 4);
  return values;
}

std::string name_of(uint32_t address) {
  for (const Block& b : blocks())
    if (address - b.base < b.size) {
      char buf[48];
      std::snprintf(buf, sizeof buf, "%s+0x%03X", b.name, address - b.base);
      return buf;
    }
  return "?";
}

TEST(ModelContract, EveryBlockIsMappedToAModel) {
  Stm32f407 chip;
  for (const Block& b : blocks()) EXPECT_NE(chip.bus().find(b.base), nullptr) << b.name;
}

// A read that changes state shows it in the value read: once read, a register answers the same
// to the same read until a write or an event (COUNTFLAG is 1 once, then 0, then 0).
TEST(ModelContract, ASecondReadAnswersAsTheThirdWithoutAnEvent) {
  Stm32f407 chip;
  const auto first = read_all(chip);
  const auto second = read_all(chip);
  const auto third = read_all(chip);
  ASSERT_EQ(chip.clock().now(), 0u);
  for (const auto& [address, value] : second) EXPECT_EQ(third.at(address), value) << name_of(address);
  (void)first;
}

// State changes only at the model's own clock events and register accesses: time that passes
// with no event due changes no register of a chip out of reset.
TEST(ModelContract, NoRegisterChangesBetweenEvents) {
  Stm32f407 chip;
  read_all(chip);
  const auto settled = read_all(chip);
  const Picos target = chip.clock().now() + ms(1);
  const auto next = chip.clock().next_event();
  const Picos until = next && *next <= target ? *next - 1 : target;
  ASSERT_GT(until, chip.clock().now()) << "an event falls due at once";
  chip.clock().advance_to(until);
  const auto later = read_all(chip);
  for (const auto& [address, value] : settled) EXPECT_EQ(later.at(address), value) << name_of(address);
}

// Reset values from the reference manuals (RM0090 sections 7.4, 8.3, 27.6; Cortex-M4 TRM for
// CPUID): a register whose reset value a model gets wrong misleads every firmware wait on it.
struct ResetCase {
  uint32_t address;
  uint32_t value;
  const char* what;
};

// `clocks`: RCC enable registers and bits to set first, since a block reads 0 while its clock
// is off.
struct ClockEnable {
  uint32_t address;
  uint32_t bits;
};
void expect_reset_values(std::initializer_list<ResetCase> cases, std::initializer_list<ClockEnable> clocks = {}) {
  Stm32f407 chip;
  for (const ClockEnable& e : clocks) chip.bus().write(e.address, 4, chip.bus().read(e.address, 4) | e.bits);
  for (const ResetCase& c : cases) EXPECT_EQ(chip.bus().read(c.address, 4), c.value) << c.what;
}

TEST(ModelContract, ResetValuesAreTheManuals) {
  expect_reset_values({
      {0x40020C00u, 0x00000000u, "GPIOD_MODER"},
      {0x40023804u, 0x24003010u, "RCC_PLLCFGR"},
      {0x40023808u, 0x00000000u, "RCC_CFGR"},
      {0xE000ED00u, 0x410FC241u, "CPUID (Cortex-M4 r0p1)"},
  });
}

// The debug pins' reset configuration of ports A and B, and I2C_TRISE's 2, with the blocks'
// clocks on (RCC_AHB1ENR GPIOAEN, GPIOBEN; RCC_APB1ENR I2C1EN).
TEST(ModelContract, ResetValuesOfTheDebugPinsAndI2cAreTheManuals) {
  expect_reset_values({
      {0x40020000u, 0xA8000000u, "GPIOA_MODER (PA13-PA15 debug pins in alternate function)"},
      {0x40020400u, 0x00000280u, "GPIOB_MODER (PB3, PB4 debug pins)"},
      {0x4002000Cu, 0x64000000u, "GPIOA_PUPDR"},
      {0x4002040Cu, 0x00000100u, "GPIOB_PUPDR"},
      {0x40020008u, 0x0C000000u, "GPIOA_OSPEEDR"},
      {0x40020408u, 0x000000C0u, "GPIOB_OSPEEDR"},
      {0x40005420u, 0x00000002u, "I2C1_TRISE"},
  }, {{0x40023830u, 0x3u}, {0x40023840u, 1u << 21}});
}

// NRST in the middle of a run: every register of every block reads again as it read out of
// reset, whatever the firmware had set and whatever was under way (a crystal starting, a PLL
// locking, timers counting, an I2C START, SysTick counting down).
TEST(ModelContract, AResetBringsEveryRegisterBackToItsValueOutOfReset) {
  // The blocks' clocks on, so that their registers answer (gated, they read 0 either way).
  auto clocks_on = [](Stm32f407& c) {
    c.bus().write(0x40023830u, 4, 0x001007FFu);  // RCC_AHB1ENR: every GPIO port
    c.bus().write(0x40023840u, 4, 0x00E001FFu);  // RCC_APB1ENR: TIM2-7, TIM12-14, I2C1-3
    c.bus().write(0x40023844u, 4, 0x00070003u);  // RCC_APB2ENR: TIM1, TIM8-11
  };
  Stm32f407 fresh;
  clocks_on(fresh);
  const auto out_of_reset = read_all(fresh);

  Stm32f407 chip;
  Bus& bus = chip.bus();
  clocks_on(chip);
  bus.write(0x40023800u, 4, 0x01010083u);  // RCC_CR: HSEON, PLLON
  bus.write(0x40023C00u, 4, 0x00000705u);  // FLASH_ACR: 5 wait states, caches
  for (int p = 0; p < Stm32f407::kGpioPorts; ++p) {
    const uint32_t base = 0x40020000u + 0x400u * p;
    for (uint32_t offset : {0x00u, 0x04u, 0x08u, 0x0Cu, 0x14u, 0x20u, 0x24u}) bus.write(base + offset, 4, 0x5A5A5A5Au);
  }
  for (const Block& b : blocks()) {
    if (std::string(b.name).rfind("TIM", 0) != 0) continue;
    bus.write(b.base + 0x28, 4, 83);     // PSC
    bus.write(b.base + 0x2C, 4, 19999);  // ARR
    bus.write(b.base + 0x34, 4, 1500);   // CCR1
    bus.write(b.base + 0x18, 4, 0x68);   // CCMR1: PWM mode 1, preload
    bus.write(b.base + 0x20, 4, 0x1);    // CCER: CC1E
    bus.write(b.base + 0x00, 4, 0x81);   // CR1: ARPE, CEN
  }
  for (uint32_t base : {0x40005400u, 0x40005800u, 0x40005C00u}) {
    bus.write(base + 0x04, 4, 42);       // CR2: FREQ 42 MHz
    bus.write(base + 0x1C, 4, 210);      // CCR
    bus.write(base + 0x20, 4, 43);       // TRISE
    bus.write(base + 0x00, 4, 0x0101);   // CR1: PE, START
  }
  bus.write(0xE000E014u, 4, 20999);       // SysTick LOAD
  bus.write(0xE000E010u, 4, 0x7);         // SysTick CTRL: enabled, interrupt, core clock
  bus.write(0xE000E100u, 4, 0xFFFFFFFFu);  // NVIC_ISER0
  bus.write(0xE000ED08u, 4, 0x20000000u);  // SCB_VTOR
  bus.write(0xE000ED20u, 4, 0xF0F00000u);  // SCB_SHPR3
  bus.write(0xE000ED88u, 4, 0x00F00000u);  // SCB_CPACR: the FPU
  chip.clock().advance_to(us(150));
  ASSERT_NE(read_all(chip), out_of_reset) << "the writes changed nothing to test a reset with";

  chip.reset();
  clocks_on(chip);
  const auto after = read_all(chip);
  // What NRST leaves alone: the reset flags of RCC_CSR (PINRSTF set by the reset itself), the
  // backup domain, and each port's IDR: a pin left floating keeps the level it had.
  std::map<uint32_t, const char*> kept{{0x40023874u, "RCC_CSR"}, {0x40023870u, "RCC_BDCR"}};
  for (int p = 0; p < Stm32f407::kGpioPorts; ++p) kept.emplace(0x40020010u + 0x400u * p, "GPIOx_IDR");
  for (const auto& [address, value] : out_of_reset) {
    if (kept.count(address)) continue;
    EXPECT_EQ(after.at(address), value) << name_of(address);
  }
  // And nothing under way before the reset goes on after it.
  chip.clock().advance_to(ms(50));
  for (const auto& [address, value] : read_all(chip)) {
    if (kept.count(address)) continue;
    EXPECT_EQ(value, out_of_reset.at(address)) << name_of(address) << " after 50 ms";
  }
}

}  // namespace
}  // namespace sim
