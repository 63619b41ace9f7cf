#include "core/clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace sim {
namespace {

TEST(Clock, CyclesAt168MHzAddUpWithoutDrift) {
  Clock clock;
  clock.set_core_hz(168'000'000);
  for (int i = 0; i < 168'000; ++i) clock.advance_cycles(1000);
  EXPECT_EQ(clock.now(), ms(1000));
  EXPECT_EQ(clock.cycles(), 168'000'000u);
}

TEST(Clock, EventsRunInTimeThenSchedulingOrder) {
  Clock clock;
  std::vector<int> order;
  clock.schedule_at(us(5), [&] { order.push_back(2); });
  clock.schedule_at(us(1), [&] { order.push_back(1); });
  clock.schedule_at(us(5), [&] { order.push_back(3); });
  const auto cancelled = clock.schedule_at(us(3), [&] { order.push_back(99); });
  clock.cancel(cancelled);
  clock.advance_to(us(10));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(clock.now(), us(10));
}

TEST(Clock, AnEventSeesItsOwnTime) {
  Clock clock;  // 16 MHz after reset
  Picos seen = 0;
  clock.schedule_at(us(2), [&] { seen = clock.now(); });
  clock.advance_cycles(1000);  // 62.5 us
  EXPECT_EQ(seen, us(2));
  EXPECT_EQ(clock.now(), ns(62'500));
}

TEST(Clock, ARateChangeInsideAnEventAppliesToTheRemainingCycles) {
  Clock clock;  // 16 MHz
  clock.schedule_at(us(1), [&] { clock.set_core_hz(168'000'000); });
  clock.advance_cycles(16 + 168);  // 1 us at 16 MHz, then 1 us at 168 MHz
  EXPECT_EQ(clock.now(), us(2));
}

}  // namespace
}  // namespace sim
