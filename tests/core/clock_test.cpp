#include "core/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Time must stay the exact conversion of the cycle count however it got there: short and long
// advances, jumps to a time, rate changes, at rates that divide a second evenly and that don't.
TEST(Clock, TimeIsTheExactConversionOfTheCyclesAtEveryRate) {
  for (uint32_t hz : {16'000'000u, 168'000'000u, 16'000'001u, 1'000'003u, 4'294'967'291u}) {
    Clock clock;
    clock.set_core_hz(hz);
    const Picos epoch = clock.now();
    const uint64_t epoch_cycles = clock.cycles();
    auto expect_exact = [&](const char* step) {
      for (uint64_t n : {0ull, 1ull, 3ull, 1'000ull, 30'000'000ull})
        EXPECT_EQ(clock.after_cycles(n), epoch + periods(clock.cycles() - epoch_cycles + n, hz))
            << hz << " Hz, " << step << ", n = " << n;
    };
    for (uint64_t n : {1ull, 7ull, 999ull, 20'000'000ull, 5ull, 123'456'789ull, 1ull}) {
      clock.advance_cycles(n);
      EXPECT_EQ(clock.now(), epoch + periods(clock.cycles() - epoch_cycles, hz)) << hz << " Hz";
      expect_exact("after advance_cycles");
    }
    clock.advance_to(clock.now() + ns(1234567));
    expect_exact("after advance_to");
    clock.schedule_in(ns(777), [] {});
    clock.advance_cycles(hz);  // runs the event part-way
    expect_exact("after an event");
  }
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

TEST(Clock, ManyEventsRunInTimeThenSchedulingOrder) {
  Clock clock;
  struct Scheduled {
    Picos when;
    int order;
  };
  std::vector<Scheduled> expected;
  std::vector<int> ran;
  uint32_t seed = 12345;
  for (int i = 0; i < 500; ++i) {
    seed = seed * 1103515245u + 12345u;
    const Picos when = us((seed >> 16) % 40);  // few distinct times: many ties
    const auto id = clock.schedule_at(when, [&ran, i] { ran.push_back(i); });
    if (i % 7 == 3) {
      clock.cancel(id);
    } else {
      expected.push_back({when, i});
    }
  }
  std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.when < b.when; });
  std::vector<int> order;
  for (const auto& e : expected) order.push_back(e.order);
  clock.advance_to(us(100));
  EXPECT_EQ(ran, order);
  EXPECT_FALSE(clock.next_event());
}

TEST(Clock, AStaleIdCancelsNothing) {
  Clock clock;
  int ran = 0;
  const auto done = clock.schedule_at(us(1), [&] { ++ran; });
  const auto dropped = clock.schedule_at(us(1), [&] { ran += 100; });
  clock.cancel(dropped);
  clock.advance_to(us(2));
  // Both ids are spent; the event scheduled since must not answer to either.
  clock.schedule_at(us(3), [&] { ++ran; });
  for (auto id : {done, dropped, done, Clock::EventId{0}}) clock.cancel(id);
  clock.advance_to(us(4));
  EXPECT_EQ(ran, 2);
}

TEST(Clock, AnEventSchedulesAndCancelsOthers) {
  Clock clock;
  std::vector<int> order;
  Clock::EventId doomed = 0;
  clock.schedule_at(us(1), [&] {
    order.push_back(1);
    clock.cancel(doomed);
    clock.schedule_in(0, [&] { order.push_back(3); });  // now: after what is already due now
    clock.schedule_at(us(5), [&] { order.push_back(4); });
  });
  clock.schedule_at(us(1), [&] { order.push_back(2); });
  doomed = clock.schedule_at(us(2), [&] { order.push_back(99); });
  clock.advance_cycles(16);  // 1 us at 16 MHz: what is due at 1 us runs, the rest waits
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(clock.next_event(), us(5));
  clock.advance_to(us(10));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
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
