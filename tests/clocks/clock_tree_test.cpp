// The clock models on their own: oscillator and PLL timing, the clock switch, the tree that
// RCC_GetClocksFreq and the models derive from the same registers, and the misuse the models
// must catch.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board/stm32f407.h"
#include "stm32f4xx_rcc.h"
#include "tests/support/attached_board.h"
#include "tests/support/findings.h"

namespace {

using sim::ms;
using sim::us;

constexpr uint32_t kPllM = 0x3Fu;

uint32_t pllcfgr(uint32_t m, uint32_t n, uint32_t p, bool hse, uint32_t q) {
  return m | (n << 6) | (((p / 2) - 1) << 16) | (hse ? RCC_PLLCFGR_PLLSRC_HSE : 0u) | (q << 24);
}

class ClockTree : public ::testing::Test, protected test_support::AttachedBoard {
 protected:
  bool has_finding(const std::string& source, const std::string& text) {
    return test_support::has_finding(board.diagnostics(), text, source);
  }
};

TEST_F(ClockTree, CrystalAndPllBecomeReadyAfterTheirStartUpTimes) {
  board.rcc().set_hse_startup(us(300));
  board.rcc().set_pll_lock(us(150));
  RCC->PLLCFGR = pllcfgr(8, 336, 2, true, 7);
  RCC->CR |= RCC_CR_HSEON;
  const sim::Picos hse_on = board.clock().now();  // an access is charged before it happens
  RCC->CR |= RCC_CR_PLLON;  // before the crystal runs: the PLL waits for its input

  // Read the model directly: a bus read would let time pass.
  board.clock().advance_to(hse_on + us(300) - 1);
  EXPECT_EQ(board.rcc().cr() & RCC_CR_HSERDY, 0u);
  board.clock().advance_to(hse_on + us(300));
  EXPECT_NE(board.rcc().cr() & RCC_CR_HSERDY, 0u);
  board.clock().advance_to(hse_on + us(450) - 1);
  EXPECT_EQ(board.rcc().cr() & RCC_CR_PLLRDY, 0u);
  board.clock().advance_to(hse_on + us(450));
  EXPECT_NE(board.rcc().cr() & RCC_CR_PLLRDY, 0u);
  EXPECT_TRUE(board.diagnostics().empty()) << board.diagnostics().describe();
}

// Without a setting the board has a typical 8 MHz crystal (2 ms) and the PLL's longest lock
// (300 us), as the STM32F407 datasheet gives them.
TEST_F(ClockTree, ByDefaultTheCrystalTakesItsTypicalStartUpAndThePllItsLongestLock) {
  RCC->PLLCFGR = pllcfgr(8, 336, 2, true, 7);
  RCC->CR |= RCC_CR_HSEON | RCC_CR_PLLON;
  const sim::Picos on = board.clock().now();

  board.clock().advance_to(on + ms(2) - 1);
  EXPECT_EQ(board.rcc().cr() & RCC_CR_HSERDY, 0u);
  board.clock().advance_to(on + ms(2));
  EXPECT_NE(board.rcc().cr() & RCC_CR_HSERDY, 0u);
  board.clock().advance_to(on + ms(2) + us(300) - 1);
  EXPECT_EQ(board.rcc().cr() & RCC_CR_PLLRDY, 0u);
  board.clock().advance_to(on + ms(2) + us(300));
  EXPECT_NE(board.rcc().cr() & RCC_CR_PLLRDY, 0u);
}

TEST_F(ClockTree, TheSwitchWaitsForItsSourceAndThenRetunesTheCore) {
  std::vector<uint32_t> heard;
  board.rcc().on_clock_change([&] { heard.push_back(board.rcc().hclk_hz()); });
  RCC->APB1ENR |= RCC_APB1ENR_PWREN;
  RCC->CFGR |= RCC_CFGR_PPRE1_DIV4 | RCC_CFGR_PPRE2_DIV2;
  FLASH->ACR = FLASH_ACR_LATENCY_5WS;
  RCC->PLLCFGR = pllcfgr(16, 336, 2, false, 7);  // from HSI: 16 / 16 * 336 / 2 = 168 MHz
  RCC->CR |= RCC_CR_PLLON;
  RCC->CFGR |= RCC_CFGR_SW_PLL;  // selected before the PLL has locked

  EXPECT_EQ(RCC->CFGR & RCC_CFGR_SWS, RCC_CFGR_SWS_HSI);
  EXPECT_EQ(board.clock().core_hz(), 16'000'000u);
  run_for(ms(1));
  EXPECT_EQ(RCC->CFGR & RCC_CFGR_SWS, RCC_CFGR_SWS_PLL);
  EXPECT_EQ(board.clock().core_hz(), 168'000'000u);
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back(), 168'000'000u);
  EXPECT_TRUE(board.diagnostics().empty()) << board.diagnostics().describe();
}

TEST_F(ClockTree, NoCrystalMeansNoSwitchToHse) {
  board.rcc().set_hse_present(false);
  RCC->CR |= RCC_CR_HSEON;
  RCC->CFGR |= RCC_CFGR_SW_HSE;
  run_for(ms(50));
  EXPECT_EQ(RCC->CR & RCC_CR_HSERDY, 0u);
  EXPECT_EQ(RCC->CFGR & RCC_CFGR_SWS, RCC_CFGR_SWS_HSI);
  EXPECT_EQ(board.rcc().sysclk_hz(), 16'000'000u);
}

struct TreeCase {
  const char* name;
  uint32_t pllcfgr;  // 0: PLL left off
  uint32_t sw;
  uint32_t prescalers;  // HPRE | PPRE1 | PPRE2 field values in place
  uint32_t sysclk, hclk, pclk1, pclk2, tim1, tim2;
};

class ClockTreeCases : public ClockTree, public ::testing::WithParamInterface<TreeCase> {};

// Two independent readings of the same registers: the library call and the RCC model.
TEST_P(ClockTreeCases, LibraryAndModelAgreeOnEveryClock) {
  const TreeCase& c = GetParam();
  RCC->CR |= RCC_CR_HSEON;
  run_for(ms(3));
  if (c.pllcfgr != 0) {
    RCC->PLLCFGR = c.pllcfgr;
    RCC->CR |= RCC_CR_PLLON;
    run_for(ms(1));
  }
  FLASH->ACR = FLASH_ACR_LATENCY_5WS;
  RCC->CFGR = c.prescalers | c.sw;

  RCC_ClocksTypeDef clocks{};
  RCC_GetClocksFreq(&clocks);
  EXPECT_EQ(clocks.SYSCLK_Frequency, c.sysclk);
  EXPECT_EQ(clocks.HCLK_Frequency, c.hclk);
  EXPECT_EQ(clocks.PCLK1_Frequency, c.pclk1);
  EXPECT_EQ(clocks.PCLK2_Frequency, c.pclk2);
  EXPECT_EQ(board.rcc().sysclk_hz(), c.sysclk);
  EXPECT_EQ(board.rcc().hclk_hz(), c.hclk);
  EXPECT_EQ(board.rcc().pclk1_hz(), c.pclk1);
  EXPECT_EQ(board.rcc().pclk2_hz(), c.pclk2);
  EXPECT_EQ(board.rcc().apb1_timer_hz(), c.tim1);
  EXPECT_EQ(board.rcc().apb2_timer_hz(), c.tim2);
  EXPECT_EQ(board.clock().core_hz(), c.hclk);
  EXPECT_TRUE(board.diagnostics().empty()) << board.diagnostics().describe();
}

constexpr uint32_t hpre(uint32_t field) { return field << 4; }
constexpr uint32_t ppre1(uint32_t field) { return field << 10; }
constexpr uint32_t ppre2(uint32_t field) { return field << 13; }

INSTANTIATE_TEST_SUITE_P(
    Rcc, ClockTreeCases,
    ::testing::Values(
        TreeCase{"HsiAfterReset", 0, RCC_CFGR_SW_HSI, 0, 16'000'000, 16'000'000, 16'000'000, 16'000'000,
                 16'000'000, 16'000'000},
        TreeCase{"HseWithEveryPrescaler", 0, RCC_CFGR_SW_HSE, hpre(0x8) | ppre1(0x5) | ppre2(0x6), 8'000'000,
                 4'000'000, 1'000'000, 500'000, 2'000'000, 1'000'000},
        TreeCase{"BoardSetUp", pllcfgr(8, 336, 2, true, 7), RCC_CFGR_SW_PLL, ppre1(0x5) | ppre2(0x4),
                 168'000'000, 168'000'000, 42'000'000, 84'000'000, 84'000'000, 168'000'000},
        TreeCase{"PllFromHsiWithPDividedBy4", pllcfgr(16, 336, 4, false, 7), RCC_CFGR_SW_PLL, ppre1(0x4),
                 84'000'000, 84'000'000, 42'000'000, 84'000'000, 84'000'000, 84'000'000},
        // HPRE 0b1100 divides by 64: there is no divide-by-32 step.
        TreeCase{"AhbBy64", pllcfgr(4, 192, 6, true, 8), RCC_CFGR_SW_PLL, hpre(0xC) | ppre1(0x7) | ppre2(0x7),
                 64'000'000, 1'000'000, 62'500, 62'500, 125'000, 125'000},
        TreeCase{"AhbBy512", pllcfgr(8, 336, 2, true, 7), RCC_CFGR_SW_PLL, hpre(0xF), 168'000'000, 328'125,
                 328'125, 328'125, 328'125, 328'125}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct MisuseCase {
  const char* name;
  std::function<void(sim::Stm32f407&)> action;
  const char* source;
  const char* finding;
  std::function<bool(sim::Stm32f407&)> refused;  // the state shows the write did not take effect
};

class Misuse : public ClockTree, public ::testing::WithParamInterface<MisuseCase> {};

// Runs the board set-up to 168 MHz from the crystal first.
void at_168mhz(sim::Stm32f407& board) {
  RCC->CR |= RCC_CR_HSEON;
  board.clock().advance_to(board.clock().now() + ms(3));
  RCC->APB1ENR |= RCC_APB1ENR_PWREN;
  RCC->CFGR |= RCC_CFGR_PPRE1_DIV4 | RCC_CFGR_PPRE2_DIV2;
  RCC->PLLCFGR = pllcfgr(8, 336, 2, true, 7);
  RCC->CR |= RCC_CR_PLLON;
  board.clock().advance_to(board.clock().now() + ms(1));
  FLASH->ACR = FLASH_ACR_LATENCY_5WS;
  RCC->CFGR |= RCC_CFGR_SW_PLL;
}

TEST_P(Misuse, IsReportedAndWhereTheSiliconRefusesItTheStateStays) {
  const MisuseCase& c = GetParam();
  c.action(board);
  EXPECT_TRUE(has_finding(c.source, c.finding)) << "findings:\n" << board.diagnostics().describe();
  if (c.refused) {
    EXPECT_TRUE(c.refused(board));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Models, Misuse,
    ::testing::Values(
        MisuseCase{"PllReconfiguredWhileOn",
                   [](sim::Stm32f407& b) {
                     at_168mhz(b);
                     RCC->PLLCFGR = RCC_PLLCFGR_RESET;
                   },
                   "RCC", "PLLCFGR written", [](sim::Stm32f407& b) { return b.rcc().pllcfgr() == pllcfgr(8, 336, 2, true, 7); }},
        MisuseCase{"PllStoppedWhileItDrivesTheSystem",
                   [](sim::Stm32f407& b) {
                     at_168mhz(b);
                     RCC->CR &= ~RCC_CR_PLLON;
                   },
                   "RCC", "PLLON cleared", [](sim::Stm32f407& b) { return b.rcc().sysclk_hz() == 168'000'000u; }},
        MisuseCase{"CrystalStoppedUnderThePll",
                   [](sim::Stm32f407& b) {
                     at_168mhz(b);
                     RCC->CR &= ~RCC_CR_HSEON;
                   },
                   "RCC", "HSEON cleared", [](sim::Stm32f407& b) { return b.rcc().hse_ready(); }},
        MisuseCase{"ClockRaisedBeforeTheWaitStates",
                   [](sim::Stm32f407& b) {
                     at_168mhz(b);
                     FLASH->ACR = FLASH_ACR_ICEN | FLASH_ACR_DCEN;  // LATENCY 0 at 168 MHz
                   },
                   "FLASH", "needs 5 wait states", nullptr},
        MisuseCase{"TooFewWaitStatesAtTheSwitch",
                   [](sim::Stm32f407& b) {
                     FLASH->ACR = 2;  // enough for 90 MHz only
                     RCC->CR |= RCC_CR_HSEON;
                     b.clock().advance_to(b.clock().now() + ms(3));
                     RCC->CFGR |= RCC_CFGR_PPRE1_DIV4 | RCC_CFGR_PPRE2_DIV2;
                     RCC->PLLCFGR = pllcfgr(8, 336, 2, true, 7);
                     RCC->CR |= RCC_CR_PLLON;
                     b.clock().advance_to(b.clock().now() + ms(1));
                     RCC->CFGR |= RCC_CFGR_SW_PLL;
                   },
                   "FLASH", "HCLK 168 MHz needs 5 wait states, ACR LATENCY is 2", nullptr},
        MisuseCase{"Apb1AboveItsLimit",
                   [](sim::Stm32f407& b) {
                     at_168mhz(b);
                     RCC->CFGR &= ~RCC_CFGR_PPRE1;
                   },
                   "RCC", "PCLK1 168 MHz exceeds 42 MHz", nullptr},
        MisuseCase{"VcoInputBelow1MHz",
                   [](sim::Stm32f407& b) {
                     RCC->PLLCFGR = pllcfgr(32, 336, 2, false, 7);  // 16 MHz / 32 = 0.5 MHz
                     RCC->CR |= RCC_CR_PLLON;
                     (void)b;
                   },
                   "RCC", "VCO input 0.5 MHz", nullptr},
        MisuseCase{"ReservedSwitchValue",
                   [](sim::Stm32f407& b) {
                     RCC->CFGR = RCC_CFGR_SW;
                     (void)b;
                   },
                   "RCC", "SW = 0b11", [](sim::Stm32f407& b) { return (b.rcc().cfgr() & RCC_CFGR_SW) == 0u; }},
        MisuseCase{"PowerControllerWithoutItsClock",
                   [](sim::Stm32f407& b) {
                     PWR->CR |= PWR_CR_VOS;
                     (void)b;
                   },
                   "PWR", "PWREN", nullptr},
        MisuseCase{"Scale2At168MHz",
                   [](sim::Stm32f407& b) {
                     at_168mhz(b);
                     PWR->CR &= ~PWR_CR_VOS;
                   },
                   "PWR", "scale 2", nullptr},
        MisuseCase{"AircrWithoutItsKey",
                   [](sim::Stm32f407& b) {
                     SCB->AIRCR = 0x00000300u;
                     (void)b;
                   },
                   "SCB", "VECTKEY", [](sim::Stm32f407& b) { return b.scb().aircr_prigroup() == 0u; }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// NRST while the board runs at 168 MHz from the crystal: every register of RCC, FLASH and PWR
// back to its reset value, the core back on HSI, and nothing left of the oscillators' start.
TEST_F(ClockTree, ResetPutsEveryRegisterBackAndTheCoreOnHsi) {
  at_168mhz(board);
  RCC->AHB1ENR |= RCC_AHB1ENR_GPIODEN;
  RCC->CIR = 0x1F00u;
  FLASH->KEYR = 0x12345678u;  // a wrong key: the flash control register stays locked until reset
  ASSERT_EQ(board.clock().core_hz(), 168'000'000u);
  std::vector<uint32_t> heard;
  board.rcc().on_clock_change([&] { heard.push_back(board.rcc().hclk_hz()); });
  board.diagnostics().clear();

  board.rcc().reset();
  board.flash().reset();
  board.pwr().reset();

  struct Register {
    const char* name;
    uint32_t address;
    uint32_t reset_value;
  };
  const Register registers[] = {
      {"RCC CR", RCC_BASE + 0x00, 0x00000083u},  // HSION, HSIRDY, HSITRIM 16
      {"RCC PLLCFGR", RCC_BASE + 0x04, 0x24003010u},
      {"RCC CFGR", RCC_BASE + 0x08, 0u},
      {"RCC CIR", RCC_BASE + 0x0C, 0u},
      {"RCC AHB1ENR", RCC_BASE + 0x30, 0x00100000u},
      {"RCC APB1ENR", RCC_BASE + 0x40, 0u},
      {"RCC APB2ENR", RCC_BASE + 0x44, 0u},
      {"RCC AHB1LPENR", RCC_BASE + 0x50, 0x7E6791FFu},
      {"RCC APB1LPENR", RCC_BASE + 0x60, 0x36FEC9FFu},
      {"RCC APB2LPENR", RCC_BASE + 0x64, 0x00075F33u},
      {"RCC PLLI2SCFGR", RCC_BASE + 0x84, 0x20003000u},
      {"FLASH ACR", FLASH_R_BASE + 0x00, 0u},
      {"FLASH CR", FLASH_R_BASE + 0x10, 0x80000000u},
      {"FLASH OPTCR", FLASH_R_BASE + 0x14, 0x0FFFAAEDu},
  };
  for (const Register& r : registers) EXPECT_EQ(board.bus().read(r.address, 4), r.reset_value) << r.name;
  EXPECT_NE(RCC->CSR & (1u << 26), 0u) << "PINRSTF records the pin reset";
  EXPECT_EQ(board.pwr().cr(), 0x4000u);  // VOS scale 1

  EXPECT_EQ(board.rcc().system_source(), sim::Rcc::Source::kHsi);
  EXPECT_EQ(board.clock().core_hz(), 16'000'000u);
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back(), 16'000'000u);
  // The key sequence works again after reset.
  FLASH->KEYR = 0x45670123u;
  FLASH->KEYR = 0xCDEF89ABu;
  EXPECT_EQ(FLASH->CR & 0x80000000u, 0u);
  EXPECT_TRUE(board.diagnostics().empty()) << board.diagnostics().describe();
}

// A reset while the crystal starts or the PLL locks cancels both: the crystal starts again from
// the next HSEON, with its whole start-up time.
TEST_F(ClockTree, ResetCancelsAStartingCrystalAndALockingPll) {
  RCC->PLLCFGR = pllcfgr(16, 336, 2, false, 7);  // from HSI, which runs through the reset
  RCC->CR |= RCC_CR_HSEON | RCC_CR_PLLON;
  board.clock().advance_to(board.clock().now() + us(150));  // half way through the PLL's lock
  board.rcc().reset();

  run_for(ms(5));
  EXPECT_EQ(board.rcc().cr() & (RCC_CR_HSERDY | RCC_CR_PLLRDY), 0u);
  RCC->CR |= RCC_CR_HSEON;
  const sim::Picos on = board.clock().now();
  board.clock().advance_to(on + ms(2) - 1);
  EXPECT_EQ(board.rcc().cr() & RCC_CR_HSERDY, 0u);
  board.clock().advance_to(on + ms(2));
  EXPECT_NE(board.rcc().cr() & RCC_CR_HSERDY, 0u);
  EXPECT_TRUE(board.diagnostics().empty()) << board.diagnostics().describe();
}

using SystemControlBlock = ClockTree;

TEST_F(SystemControlBlock, KeepsTheImplementedPriorityBitsOfProgrammableHandlersOnly) {
  NVIC_SetPriority(SysTick_IRQn, 15);
  NVIC_SetPriority(PendSV_IRQn, 3);
  SCB->SHP[3] = 0xFF;  // exception 7: reserved, no priority
  SCB->SHP[2] = 0x5A;  // UsageFault: the low four bits are not implemented

  EXPECT_EQ(board.scb().system_handler_priority(15), 0xF0u);
  EXPECT_EQ(board.scb().system_handler_priority(14), 0x30u);
  EXPECT_EQ(board.scb().system_handler_priority(7), 0u);
  EXPECT_EQ(board.scb().system_handler_priority(6), 0x50u);
  EXPECT_EQ(SCB->SHP[11], 0xF0u);

  SCB->VTOR = 0x08000040u | 0x3Fu;  // TBLOFF is bits 29:7
  EXPECT_EQ(board.scb().vtor(), 0x08000000u);
  EXPECT_EQ(SCB->CPUID, 0x410FC241u);
  SCB->AIRCR = (0x05FAu << 16) | (5u << 8);
  EXPECT_EQ(board.scb().aircr_prigroup(), 5u);
  EXPECT_EQ(SCB->AIRCR >> 16, 0xFA05u);
}

}  // namespace
