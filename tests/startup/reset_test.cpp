// The built image from reset on the virtual board: memory prepared as the link describes, the
// clock tree at 168 MHz before main, with the crystal missing too, and an interrupt without a
// handler.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "board/stm32f407.h"
#include "cpu/emulator.h"
#include "hse_poll_counter.h"
#include "image/elf_layout.h"
#include "stm32f4xx.h"
#include "system_stm32f4xx.h"

namespace {

constexpr uint32_t kJunk = 0xA5A5A5A5u;

class FromReset : public ::testing::Test {
 protected:
  FromReset() : layout(sim::ElfLayout::load(QUILMOR_IMAGE)) {}
  uint32_t sym(const char* name) const {
    const auto s = layout.symbol(name);
    return s ? s->value : 0;
  }
  static std::string why(sim::Emulator& cpu) { return cpu.fault() ? cpu.fault()->describe() : "time ran out"; }

  sim::Stm32f407 chip;
  sim::ElfLayout layout;
};

// SRAM holds garbage at power-up: the reset handler itself must copy .data and clear .bss.
TEST_F(FromReset, MainStartsWithDataCopiedBssClearedAndTheCoreAt168MHz) {
  ASSERT_TRUE(layout.ok()) << layout.error();
  sim::Emulator cpu(chip, QUILMOR_IMAGE);
  const uint32_t sdata = sym("_sdata"), edata = sym("_edata"), sbss = sym("_sbss"), ebss = sym("_ebss");
  ASSERT_LT(sdata, ebss);
  for (uint32_t a = sdata; a < ebss; a += 4) cpu.write_u32(a, kJunk);

  const sim::RunResult r = cpu.run_to("main", sim::ms(50));
  ASSERT_EQ(r.reason, sim::StopReason::kBreakpoint) << why(cpu);

  for (uint32_t a = sdata; a < edata; a += 4) {
    ASSERT_EQ(cpu.read_u32(a), layout.word_at(sym("_sidata") + (a - sdata)).value()) << std::hex << a;
  }
  for (uint32_t a = sbss; a < ebss; a += 4) ASSERT_EQ(cpu.read_u32(a), 0u) << std::hex << a;
  EXPECT_EQ(cpu.read_u32(sym("SystemCoreClock")), 168'000'000u);

  EXPECT_EQ(chip.rcc().cfgr() & RCC_CFGR_SWS, RCC_CFGR_SWS_PLL);
  EXPECT_EQ(chip.rcc().pllcfgr(), 0x07405408u);
  EXPECT_EQ(chip.flash().acr(), 0x605u);
  EXPECT_EQ(chip.scb().vtor(), 0x08000000u);
  EXPECT_TRUE(chip.scb().fpu_enabled());
  EXPECT_EQ(chip.clock().core_hz(), 168'000'000u);
  EXPECT_TRUE(chip.diagnostics().empty()) << chip.diagnostics().describe();
}

// The image's own polling loop, counted on the bus: the bounded wait, the read that decides and
// the read of the write that stops the oscillator; then main runs at 168 MHz from the PLL fed
// by HSI, and SystemCoreClock says so truly.
TEST_F(FromReset, WithoutACrystalTheImageGivesUpAfterItsBoundAndRunsThePllFromHsi) {
  chip.rcc().set_hse_present(false);
  sim::Emulator cpu(chip, QUILMOR_IMAGE);
  cpu.set_fast_forward(false);  // every poll on the bus: fast-forward runs repeated reads without it
  const startup_test::HsePollCounter polls(chip.bus());

  const sim::RunResult r = cpu.run_to("main", sim::ms(100));
  ASSERT_EQ(r.reason, sim::StopReason::kBreakpoint) << why(cpu);
  EXPECT_EQ(polls.reads(), HSE_STARTUP_TIMEOUT + 2u);
  EXPECT_EQ(chip.rcc().cfgr() & RCC_CFGR_SWS, RCC_CFGR_SWS_PLL);
  EXPECT_EQ(chip.rcc().pllcfgr(), 0x07005410u);  // M 16 from HSI, N 336, P 2, Q 7
  EXPECT_EQ(chip.rcc().cr() & RCC_CR_HSEON, 0u);
  EXPECT_EQ(chip.clock().core_hz(), 168'000'000u);
  EXPECT_EQ(chip.rcc().pclk1_hz(), 42'000'000u);
  EXPECT_EQ(chip.rcc().pll_q_hz(), 48'000'000u);
  EXPECT_EQ(chip.flash().acr(), 0x605u);
  EXPECT_EQ(cpu.read_u32(sym("SystemCoreClock")), chip.rcc().sysclk_hz());
  EXPECT_TRUE(chip.diagnostics().empty()) << chip.diagnostics().describe();
}

// TIM2 (interrupt 28) has no handler of its own: its vector leads to Default_Handler's loop.
TEST_F(FromReset, AnInterruptWithoutAHandlerStopsInDefaultHandler) {
  sim::Emulator cpu(chip, QUILMOR_IMAGE);
  ASSERT_EQ(cpu.run_to("main", sim::ms(50)).reason, sim::StopReason::kBreakpoint) << why(cpu);
  constexpr uint32_t kTim2Irq = 28;
  cpu.write_u32(NVIC_BASE + 0x000 + 4 * (kTim2Irq / 32), 1u << (kTim2Irq % 32));  // ISER
  cpu.write_u32(NVIC_BASE + 0x100 + 4 * (kTim2Irq / 32), 1u << (kTim2Irq % 32));  // ISPR

  const sim::RunResult r = cpu.run_for(sim::ms(1));
  ASSERT_EQ(r.reason, sim::StopReason::kFault);
  ASSERT_TRUE(cpu.fault().has_value());
  EXPECT_NE(cpu.fault()->exception.find("Default_Handler"), std::string::npos) << cpu.fault()->describe();
  EXPECT_NE(cpu.fault()->exception.find("TIM2"), std::string::npos) << cpu.fault()->describe();
  EXPECT_EQ(cpu.fault()->pc, sym("Default_Handler") & ~1u);
}

}  // namespace
