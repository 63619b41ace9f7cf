// An open-drain line rises through its pull-up and capacitance: seen high R C ln(7/3) after the
// last driver lets go, whichever of the two changed last, and at once with a push-pull high.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "core/clock.h"
#include "core/open_drain_line.h"

namespace sim {
namespace {

// R C ln(7/3) in picoseconds, from ohms and picofarads (UM10204, tr from 30% to 70% of VDD).
Picos rc_rise(double ohms, double pf) { return static_cast<Picos>(std::llround(ohms * pf * 0.8472978603872037)); }

TEST(OpenDrainLine, ARiseTakesTheRiseTimeOfThePullUpAndCapacitanceSetLast) {
  struct Step {
    const char* what;
    std::optional<std::optional<double>> pullup;  // set when given
    std::optional<double> pf;                     // set when given
    std::optional<Picos> rise;                    // nullopt: the released line floats
  };
  const Step steps[] = {
      {"4.7 kOhm, 50 pF", 4'700.0, 50.0, rc_rise(4'700, 50)},
      {"only the capacitance grows", {}, 400.0, rc_rise(4'700, 400)},
      {"only the pull-up changes", 10'000.0, {}, rc_rise(10'000, 400)},
      {"capacitance back, pull-up kept", {}, 50.0, rc_rise(10'000, 50)},
      {"a push-pull output high lifts it at once", 0.0, {}, Picos{0}},
      {"the capacitance does not slow a push-pull high", {}, 100.0, Picos{0}},
      {"nothing lifts it", std::optional<double>{}, {}, std::nullopt},
      {"the pins' own 40 kOhm", 40'000.0, {}, rc_rise(40'000, 100)},
  };
  Clock clock;
  OpenDrainLine line("SDA", clock);
  const int driver = line.add_driver();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    line.pull_low(driver, true);
    ASSERT_FALSE(line.level());
    if (step.pullup) line.set_pullup(*step.pullup);
    if (step.pf) line.set_capacitance_pf(*step.pf);
    EXPECT_EQ(line.rise_time(), step.rise);
    line.pull_low(driver, false);
    if (!step.rise) {
      clock.advance_to(clock.now() + us(10));
      EXPECT_FALSE(line.level()) << "a floating line keeps its level";
      continue;
    }
    if (*step.rise > 0) {
      clock.advance_to(clock.now() + *step.rise - 1);
      EXPECT_FALSE(line.level()) << "high before the rise time";
    }
    clock.advance_to(clock.now() + 1);
    EXPECT_TRUE(line.level()) << "not high at the rise time";
  }
}

}  // namespace
}  // namespace sim
