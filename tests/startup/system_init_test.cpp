// SystemInit on the board models: the clock tree it leaves, a second call, and a crystal that
// does not start in time (the PLL then runs from HSI to the same 168 MHz).
#include <gtest/gtest.h>

#include <cstdint>

#include "board/host_attachment.h"
#include "board/stm32f407.h"
#include "hse_poll_counter.h"
#include "stm32f4xx_rcc.h"
#include "system_stm32f4xx.h"

namespace {

using startup_test::HsePollCounter;

struct Registers {
  uint32_t cr, pllcfgr, cfgr, apb1enr, acr, pwr_cr, vtor, cpacr;
  bool operator==(const Registers&) const = default;
};

Registers snapshot(sim::Stm32f407& board) {
  return {board.rcc().cr(),     board.rcc().pllcfgr(), board.rcc().cfgr(), board.rcc().apb1enr(),
          board.flash().acr(),  board.pwr().cr(),      board.scb().vtor(), board.scb().cpacr()};
}

RCC_ClocksTypeDef clocks() {
  RCC_ClocksTypeDef c{};
  RCC_GetClocksFreq(&c);
  return c;
}

// The tree the arm runs on, whichever oscillator feeds the PLL, as the library computes it and
// as the models run: core and AHB 168 MHz, APB1 42 MHz (its timers 84), APB2 84 MHz (its timers
// 168), the 48 MHz output, and SystemCoreClock saying so.
void expect_the_arms_clock_tree(sim::Stm32f407& board) {
  const RCC_ClocksTypeDef c = clocks();
  EXPECT_EQ(c.SYSCLK_Frequency, 168'000'000u);
  EXPECT_EQ(c.HCLK_Frequency, 168'000'000u);
  EXPECT_EQ(c.PCLK1_Frequency, 42'000'000u);
  EXPECT_EQ(c.PCLK2_Frequency, 84'000'000u);
  EXPECT_EQ(board.clock().core_hz(), 168'000'000u);
  EXPECT_EQ(board.rcc().apb1_timer_hz(), 84'000'000u);
  EXPECT_EQ(board.rcc().apb2_timer_hz(), 168'000'000u);
  EXPECT_EQ(board.rcc().pll_q_hz(), 48'000'000u);
  EXPECT_EQ(SystemCoreClock, 168'000'000u);
  EXPECT_EQ(SystemCoreClock, board.rcc().sysclk_hz());
}

class SystemInitTest : public ::testing::Test {
 protected:
  sim::Stm32f407 board;
};

TEST_F(SystemInitTest, RunsTheCoreAt168MHzFromThePll) {
  sim::HostAttachment attach(board);
  HsePollCounter polls(board.bus());
  SystemInit();

  EXPECT_EQ(board.rcc().cfgr() & RCC_CFGR_SWS, RCC_CFGR_SWS_PLL);
  EXPECT_EQ(board.rcc().pllcfgr(), 0x07405408u);
  EXPECT_EQ(board.flash().acr(), 0x605u);
  EXPECT_EQ(board.scb().vtor(), 0x08000000u);
  EXPECT_EQ(board.scb().cpacr() & 0x00F00000u, 0x00F00000u);
  EXPECT_TRUE(board.scb().fpu_enabled());
  EXPECT_TRUE(board.pwr().scale1());

  expect_the_arms_clock_tree(board);

  // The crystal came up within the polling budget, after a real wait: its 2 ms at 16 MHz and
  // four cycles per access is 8000 polls.
  EXPECT_GT(polls.reads(), 4000u);
  EXPECT_LT(polls.reads(), HSE_STARTUP_TIMEOUT);
  EXPECT_TRUE(board.diagnostics().empty()) << board.diagnostics().describe();
}

TEST_F(SystemInitTest, ASecondCallAt168MHzEndsInTheSameState) {
  sim::HostAttachment attach(board);
  SystemInit();
  const Registers first = snapshot(board);
  int clock_changes = 0;
  board.rcc().on_clock_change([&] { ++clock_changes; });

  SystemInit();

  EXPECT_EQ(snapshot(board), first);
  // It really went back to HSI and up again, rather than skipping the set-up.
  EXPECT_GE(clock_changes, 2);
  EXPECT_EQ(board.clock().core_hz(), 168'000'000u);
  EXPECT_TRUE(board.diagnostics().empty()) << board.diagnostics().describe();
}

// An MCU-only reset (NRST) stops the crystal; the set-up after it waits for the crystal's whole
// start-up again and ends in the state the first one left.
TEST_F(SystemInitTest, AfterAResetTheSetUpWaitsForTheCrystalAgainAndEndsInTheSameState) {
  sim::HostAttachment attach(board);
  SystemInit();
  const Registers first = snapshot(board);

  board.rcc().reset();
  board.flash().reset();
  board.pwr().reset();
  ASSERT_EQ(board.clock().core_hz(), 16'000'000u);
  ASSERT_EQ(board.rcc().cr() & RCC_CR_HSERDY, 0u);
  HsePollCounter polls(board.bus());
  SystemInit();

  EXPECT_GT(polls.reads(), 4000u);  // the crystal's 2 ms, four cycles a poll at 16 MHz
  EXPECT_EQ(snapshot(board), first);
  EXPECT_EQ(board.clock().core_hz(), 168'000'000u);
  EXPECT_TRUE(board.diagnostics().empty()) << board.diagnostics().describe();
}

struct CrystalCase {
  const char* name;
  bool present;
  sim::Picos startup;
};

class CrystalTimeout : public ::testing::TestWithParam<CrystalCase> {};

// A crystal that is missing, or starts only after the polling budget, is given up: its
// oscillator is stopped and the PLL runs from HSI to the same tree, so that nothing the arm
// times (tick, delays, servo periods, I2C) changes.
TEST_P(CrystalTimeout, GivesUpAfterItsBoundAndRunsThePllFromHsi) {
  sim::Stm32f407 board;
  board.rcc().set_hse_present(GetParam().present);
  board.rcc().set_hse_startup(GetParam().startup);
  sim::HostAttachment attach(board);
  HsePollCounter polls(board.bus());
  SystemInit();

  // The polls of the loop, the read that decides, the read of the write that stops the crystal.
  EXPECT_EQ(polls.reads(), HSE_STARTUP_TIMEOUT + 2u);
  EXPECT_EQ(board.rcc().cfgr() & RCC_CFGR_SWS, RCC_CFGR_SWS_PLL);
  EXPECT_EQ(board.rcc().pllcfgr(), 0x07005410u);  // M 16, N 336, P 2, Q 7, source HSI
  EXPECT_EQ(board.rcc().cr() & RCC_CR_HSEON, 0u);
  EXPECT_EQ(board.flash().acr(), 0x605u);
  EXPECT_TRUE(board.pwr().scale1());
  EXPECT_EQ(board.scb().vtor(), 0x08000000u);

  expect_the_arms_clock_tree(board);
  EXPECT_TRUE(board.diagnostics().empty()) << board.diagnostics().describe();

  // A second call waits for the crystal again and ends in the same state.
  SystemInit();
  EXPECT_EQ(board.rcc().pllcfgr(), 0x07005410u);
  EXPECT_EQ(board.clock().core_hz(), 168'000'000u);
  EXPECT_TRUE(board.diagnostics().empty()) << board.diagnostics().describe();
}

INSTANTIATE_TEST_SUITE_P(Crystal, CrystalTimeout,
                         ::testing::Values(CrystalCase{"Missing", false, sim::us(100)},
                                           CrystalCase{"TooSlow", true, sim::ms(50)}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
