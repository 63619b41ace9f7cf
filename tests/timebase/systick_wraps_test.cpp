// The SysTick model moved on by k wraps at once (pass_wraps) against the same k wraps run one by
// one as clock events: what a batched run of ticks leaves must be what the single ticks leave.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/clock.h"
#include "core/diagnostics.h"
#include "periph/systick.h"

namespace sim {
namespace {

constexpr uint32_t kCoreClock = SysTickTimer::kEnable | SysTickTimer::kTickInt | SysTickTimer::kClkSource;
constexpr uint32_t kExternalClock = SysTickTimer::kEnable | SysTickTimer::kTickInt;  // HCLK/8

// One SysTick on its own clock, each exception it raises noted with the core cycle and time.
struct Tick {
  Clock clock;
  Diagnostics diagnostics;
  std::vector<uint64_t> raised_at_cycles;
  std::vector<Picos> raised_at;
  SysTickTimer systick{clock, diagnostics, [this] {
                         raised_at_cycles.push_back(clock.cycles());
                         raised_at.push_back(clock.now());
                       }};

  Tick(uint32_t hz, uint32_t load, uint32_t ctrl, uint64_t before_val_write, uint64_t after_enable) {
    clock.set_core_hz(hz);
    systick.reset();
    systick.write(SysTickTimer::kLoad, 4, load);
    systick.write(SysTickTimer::kCtrl, 4, ctrl);
    clock.advance_cycles(before_val_write);
    systick.write(SysTickTimer::kVal, 4, 0);  // restarts the count part-way into a period
    clock.advance_cycles(after_enable);
  }
  void advance_to_cycle(uint64_t cycle) { clock.advance_cycles(cycle - clock.cycles()); }
};

struct Case {
  const char* what;
  uint32_t hz, load, ctrl;
  uint64_t before_val_write, after_enable, k;
};

TEST(SysTickWraps, PassingKWrapsLeavesTheModelAsKSingleWrapsDo) {
  const Case cases[] = {
      {"one wrap, the 1 ms tick at 168 MHz", 168'000'000u, 167'999u, kCoreClock, 0, 12'345, 1},
      {"fifty wraps, a Delayms(50)", 168'000'000u, 167'999u, kCoreClock, 777, 3, 50},
      {"past the clock's short step (over 18 M cycles)", 168'000'000u, 167'999u, kCoreClock, 0, 100, 250},
      {"HCLK/8, the calibration value's period", 168'000'000u, 20'999u, kExternalClock, 5, 1'001, 7},
      {"a rate that does not divide a second", 16'000'001u, 15'999u, kCoreClock, 13, 4'000, 9},
      {"the HSI fallback, right at a wrap's cycle", 16'000'000u, 15'999u, kCoreClock, 0, 16'000 - 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tick single(c.hz, c.load, c.ctrl, c.before_val_write, c.after_enable);
    Tick batched(c.hz, c.load, c.ctrl, c.before_val_write, c.after_enable);
    ASSERT_EQ(single.systick.next_wrap_cycles(), batched.systick.next_wrap_cycles());
    ASSERT_GT(single.systick.next_wrap_cycles(), single.clock.cycles()) << "the clock stands before the next wrap";

    const uint64_t last = single.systick.wrap_cycles_after(c.k);
    EXPECT_EQ(last, single.systick.next_wrap_cycles() + (c.k - 1) * single.systick.period_cycles());
    const uint64_t after = last + 2;  // a little way into the period after the k-th wrap
    single.advance_to_cycle(after);
    ASSERT_TRUE(batched.systick.pass_wraps(c.k));
    batched.advance_to_cycle(after);

    ASSERT_EQ(single.raised_at_cycles.size(), c.k);
    EXPECT_TRUE(batched.raised_at_cycles.empty()) << "the batch takes its exceptions itself";
    EXPECT_EQ(batched.systick.wraps(), single.systick.wraps());
    EXPECT_EQ(batched.systick.ctrl(), single.systick.ctrl()) << "COUNTFLAG as the wraps leave it";
    EXPECT_EQ(batched.systick.current(), single.systick.current());
    EXPECT_EQ(batched.systick.next_wrap_cycles(), single.systick.next_wrap_cycles());
    EXPECT_EQ(batched.clock.now(), single.clock.now());
    EXPECT_EQ(batched.clock.next_event(), single.clock.next_event()) << "the next wrap's event at the same time";

    // The wraps after the batch come at the same cycles and times as after the single ones, and
    // the registers read the same (the CTRL read clears COUNTFLAG in both).
    single.raised_at_cycles.clear(), single.raised_at.clear();
    const uint64_t later = after + 3 * single.systick.period_cycles() + 11;
    single.advance_to_cycle(later);
    batched.advance_to_cycle(later);
    EXPECT_EQ(batched.raised_at_cycles, single.raised_at_cycles);
    EXPECT_EQ(batched.raised_at, single.raised_at);
    EXPECT_EQ(batched.raised_at_cycles.size(), 3u);
    for (uint32_t offset : {SysTickTimer::kCtrl, SysTickTimer::kVal, SysTickTimer::kCtrl})
      EXPECT_EQ(batched.systick.read(offset, 4), single.systick.read(offset, 4)) << "offset " << offset;
    EXPECT_TRUE(single.diagnostics.empty()) << single.diagnostics.describe();
    EXPECT_TRUE(batched.diagnostics.empty()) << batched.diagnostics.describe();
  }
}

TEST(SysTickWraps, NothingToPassWithoutAScheduledWrap) {
  struct Refusal {
    const char* what;
    uint32_t load, ctrl;
  };
  const Refusal refusals[] = {
      {"disabled", 167'999u, SysTickTimer::kTickInt | SysTickTimer::kClkSource},
      {"LOAD 0: the counter stays at 0", 0u, kCoreClock},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    Clock clock;
    clock.set_core_hz(168'000'000u);
    Diagnostics diagnostics;
    int raised = 0;
    SysTickTimer systick(clock, diagnostics, [&] { ++raised; });
    systick.reset();
    systick.write(SysTickTimer::kLoad, 4, r.load);
    systick.write(SysTickTimer::kCtrl, 4, r.ctrl);
    const uint32_t ctrl = systick.ctrl();
    EXPECT_FALSE(systick.pass_wraps(3));
    EXPECT_EQ(systick.wraps(), 0u);
    EXPECT_EQ(systick.ctrl(), ctrl) << "no COUNTFLAG from wraps that cannot happen";
    EXPECT_EQ(systick.next_wrap_cycles(), 0u);
    EXPECT_EQ(systick.wrap_cycles_after(3), 0u);
    clock.advance_cycles(1'000'000);
    EXPECT_EQ(raised, 0);
  }
}

}  // namespace
}  // namespace sim
