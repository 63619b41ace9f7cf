// The built image on the arm's board with crystals at the corners of their start-up time, and
// without one: whatever the crystal does, the core ends up at 168 MHz from the PLL, the tick
// counts real milliseconds, and SystemCoreClock says what the clock tree gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "board/arm_board.h"
#include "cpu/emulator.h"
#include "stm32f4xx.h"
#include "periph/i2c_bus.h"
#include "tests/support/findings.h"

namespace {

using sim::ms;
using sim::us;

struct CrystalCorner {
  const char* name;
  bool present;
  sim::Picos startup;
  bool pll_from_crystal;  // otherwise from HSI
};

class CrystalCorners : public ::testing::TestWithParam<CrystalCorner> {
 protected:
  CrystalCorners() {
    board.chip().rcc().set_hse_present(GetParam().present);
    board.chip().rcc().set_hse_startup(GetParam().startup);
  }
  std::string why() const { return cpu.fault() ? cpu.fault()->describe() : "time ran out"; }
  uint32_t read(const char* symbol) { return cpu.read_u32(cpu.symbol(symbol)); }

  sim::ArmBoard board;
  sim::Rcc& rcc = board.chip().rcc();
  sim::Emulator cpu{board.chip(), QUILMOR_IMAGE};
};

// A second of virtual time once the arm runs is a thousand ticks, and the microsecond delay
// lasts what it is asked: the tick and the delay loop rest on SystemCoreClock.
TEST_P(CrystalCorners, TheCoreRunsAt168MHzFromThePllAndTheTickKeepsRealTime) {
  ASSERT_EQ(cpu.run_to("main", ms(200)).reason, sim::StopReason::kBreakpoint) << why();
  ASSERT_TRUE(cpu.run_for(ms(300)).ok()) << why();  // past the second SystemInit and the tick's start

  EXPECT_EQ(rcc.system_source(), sim::Rcc::Source::kPll);
  EXPECT_EQ(rcc.sysclk_hz(), 168'000'000u);
  EXPECT_EQ(board.clock().core_hz(), 168'000'000u);
  EXPECT_EQ(read("SystemCoreClock"), rcc.sysclk_hz());
  EXPECT_EQ((rcc.pllcfgr() & RCC_PLLCFGR_PLLSRC) != 0, GetParam().pll_from_crystal);
  EXPECT_EQ(rcc.pclk1_hz(), 42'000'000u);
  EXPECT_EQ(rcc.pclk2_hz(), 84'000'000u);

  const uint32_t ticks_before = read("VORN_Time");
  const sim::Picos start = board.clock().now();
  ASSERT_TRUE(cpu.run_until(start + ms(1000)).ok()) << why();
  const sim::Picos one_second = board.clock().now() - start;
  const uint32_t ticks = read("VORN_Time") - ticks_before;
  EXPECT_NEAR(static_cast<double>(ticks), sim::to_ms(one_second), 1.0);

  const sim::Picos before_delay = board.clock().now();
  const sim::CallResult delay = cpu.call("Delay", {sim::Arg::u32(1000)});
  ASSERT_TRUE(delay.ok) << delay.error;
  EXPECT_NEAR(sim::to_ms(board.clock().now() - before_delay), 1.0, 0.02);

  // Only the wiring's finding (the pins' own pull-ups rise too slowly) may be there.
  EXPECT_TRUE(test_support::clean_apart_from_wiring(board.chip().diagnostics()))
      << board.chip().diagnostics().describe();
}

INSTANTIATE_TEST_SUITE_P(Crystal, CrystalCorners,
                         ::testing::Values(CrystalCorner{"Fast", true, us(500), true},
                                           CrystalCorner{"Typical", true, ms(2), true},
                                           CrystalCorner{"Slow", true, ms(10), true},
                                           CrystalCorner{"LaterThanTheWait", true, ms(40), false},
                                           CrystalCorner{"Absent", false, ms(2), false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The image's own wait, timed on the bus from HSEON to the write that gives the crystal up:
// long enough for the slowest crystal the board takes (10 ms) with margin, and bounded.
TEST(CrystalWait, WithoutACrystalTheImageWaitsBetween15And25MsThenStopsTheOscillator) {
  sim::ArmBoard board;
  board.chip().rcc().set_hse_present(false);
  std::optional<sim::Picos> hse_on, hse_off;
  board.chip().bus().set_observer([&](const sim::BusAccess& a) {
    if (!a.write || a.address != RCC_BASE || hse_off) return;
    if (!hse_on && (a.value & RCC_CR_HSEON))
      hse_on = a.when;
    else if (hse_on && !(a.value & RCC_CR_HSEON))
      hse_off = a.when;
  });
  sim::Emulator cpu(board.chip(), QUILMOR_IMAGE);
  ASSERT_EQ(cpu.run_to("main", ms(200)).reason, sim::StopReason::kBreakpoint);
  board.chip().bus().set_observer(nullptr);

  ASSERT_TRUE(hse_on && hse_off);
  const double waited_ms = sim::to_ms(*hse_off - *hse_on);
  std::printf("the image waits %.2f ms for a crystal before it gives up\n", waited_ms);
  EXPECT_GE(waited_ms, 15.0);
  EXPECT_LE(waited_ms, 25.0);
  EXPECT_EQ(board.chip().rcc().cr() & RCC_CR_HSEON, 0u);
  EXPECT_EQ(board.chip().rcc().system_source(), sim::Rcc::Source::kPll);
}

}  // namespace
