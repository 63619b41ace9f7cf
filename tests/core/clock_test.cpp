#include "core/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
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

// The conversions between time and periods take short cuts while their products fit 64 bits:
// either side of where each stops fitting, they must agree with the full 128-bit division.
TEST(Clock, ConversionsAgreeWithTheFullDivisionEitherSideOfTheirShortCuts) {
  using u128 = unsigned __int128;
  for (uint64_t hz : {1ull, 16'000'000ull, 168'000'000ull, 16'000'001ull, 4'294'967'291ull}) {
    // whole_periods: t * hz / 2^12 just below, at and above 2^64, and small times.
    const auto edge = static_cast<uint64_t>((u128{1} << 76) / hz);
    std::vector<Picos> times = {0, 1, kPicosPerSecond - 1, kPicosPerSecond, ms(1234) + 7};
    for (uint64_t t : std::initializer_list<uint64_t>{edge - 1, edge, edge + 1, edge + 2})
      if (t < UINT64_MAX / 2) times.push_back(t);
    for (Picos t : times)
      EXPECT_EQ(whole_periods(t, hz), static_cast<uint64_t>(u128{t} * hz / kPicosPerSecond)) << hz << " Hz, t = " << t;
    // periods: count * 10^12 just within and just beyond 64 bits.
    const uint64_t fits = UINT64_MAX / kPicosPerSecond;
    for (uint64_t count : std::initializer_list<uint64_t>{0, 1, fits - 1, fits, fits + 1, uint64_t{1} << 40})
      EXPECT_EQ(periods(count, hz), static_cast<Picos>(u128{count} * kPicosPerSecond / hz)) << hz << " Hz, " << count;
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

struct Scheduled {
  Picos when;
  int order;
};

// Runs the clock past every event (all before 100 us): they must have run in time order, ties
// in the order they were scheduled, and none be left.
void expect_time_then_scheduling_order(Clock& clock, std::vector<Scheduled> expected, const std::vector<int>& ran) {
  std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.when < b.when; });
  std::vector<int> order;
  for (const auto& e : expected) order.push_back(e.order);
  clock.advance_to(us(100));
  EXPECT_EQ(ran, order);
  EXPECT_FALSE(clock.next_event());
}

TEST(Clock, ManyEventsRunInTimeThenSchedulingOrder) {
  Clock clock;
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
  expect_time_then_scheduling_order(clock, std::move(expected), ran);
}

// Plain calls and actions share one queue: time, then scheduling order, whichever kind each
// is, also in slots a cancelled event of the other kind left free.
TEST(Clock, CallsAndActionsRunInOneOrder) {
  Clock clock;
  std::vector<int> ran;
  struct Context {
    std::vector<int>* ran;
    int i;
  };
  std::vector<Context> contexts(500);
  auto call = [](void* context) {
    const auto& c = *static_cast<Context*>(context);
    c.ran->push_back(c.i);
  };
  std::vector<Scheduled> expected;
  uint32_t seed = 777;
  for (int i = 0; i < 500; ++i) {
    seed = seed * 1103515245u + 12345u;
    const Picos when = us((seed >> 16) % 40);
    contexts[i] = {&ran, i};
    const auto id = (seed >> 8) % 2 == 0 ? clock.schedule_call_at(when, call, &contexts[i])
                                          : clock.schedule_at(when, [&ran, i] { ran.push_back(i); });
    if (i % 5 == 2) {
      clock.cancel(id);
    } else {
      expected.push_back({when, i});
    }
  }
  expect_time_then_scheduling_order(clock, std::move(expected), ran);
}

// What an action captured is let go as its event runs or is cancelled, also where its slot is
// taken next by a plain call or another action: a model's state held by an event must not
// outlive the event.
TEST(Clock, AnActionsCapturesGoWhenItRunsOrIsCancelled) {
  Clock clock;
  auto held = std::make_shared<int>(0);
  clock.schedule_at(us(1), [held] { ++*held; });
  const auto cancelled = clock.schedule_at(us(2), [held] { *held += 100; });
  EXPECT_EQ(held.use_count(), 3);
  clock.cancel(cancelled);
  EXPECT_EQ(held.use_count(), 2);
  clock.advance_to(us(1));
  EXPECT_EQ(*held, 1);
  EXPECT_EQ(held.use_count(), 1);
  int calls = 0;
  clock.schedule_call_at(us(3), [](void* count) { ++*static_cast<int*>(count); }, &calls);
  clock.schedule_at(us(3), [held] { ++*held; });
  clock.advance_to(us(4));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(*held, 2);
  EXPECT_EQ(held.use_count(), 1);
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

// ---- what events reach ----------------------------------------------------------------------

constexpr Reach kA = 1, kB = 2, kC = 4;  // three blocks

// The horizon for a loop that reads `mask`: the first pending event that may change it, or the
// lead of one that does not, whichever comes first; an event that declares nothing reaches all.
TEST(ClockReach, TheHorizonIsTheFirstEventThatMayReachTheMaskOrALeadBeforeIt) {
  struct Pending {
    Picos when;
    std::optional<Clock::Narrow> narrow;  // none: everything
  };
  struct Case {
    const char* what;
    std::vector<Pending> pending;
    Reach mask;
    std::optional<Picos> horizon;
  };
  const Case cases[] = {
      {"nothing pending", {}, kA, std::nullopt},
      {"an undeclared event reaches everything", {{us(3), std::nullopt}}, kA, us(3)},
      {"an event on another block is passed", {{us(1), Clock::Narrow{kB, us(50), 0}}, {us(9), std::nullopt}}, kA, us(9)},
      {"an event on the block read stops it", {{us(1), Clock::Narrow{kA | kB, us(50), 0}}, {us(9), std::nullopt}}, kA, us(1)},
      {"a lead shorter than the next event bounds it", {{us(1), Clock::Narrow{kB, us(2), 0}}, {us(9), std::nullopt}}, kA, us(3)},
      {"the earliest lead of several", {{us(1), Clock::Narrow{kB, us(7), 0}}, {us(2), Clock::Narrow{kC, us(1), 0}}}, kA, us(3)},
      {"no lead: the event leads to nothing beyond it", {{us(1), Clock::Narrow{kB, Clock::kNoLead, 0}}}, kA, Clock::kNoLead},
      {"a loop that reads nothing still stops at core events", {{us(4), std::nullopt}}, 0, us(4)},
      {"a declaration that names the core is no narrowing", {{us(1), Clock::Narrow{kB | kReachCore, us(50), 0}}}, kA, us(1)},
  };
  for (const Case& c : cases) {
    Clock clock;
    for (const Pending& p : c.pending) {
      if (p.narrow) clock.schedule_at(p.when, [] {}, *p.narrow);
      else clock.schedule_at(p.when, [] {});
    }
    EXPECT_EQ(clock.horizon(c.mask), c.horizon) << c.what;
    clock.set_narrowing(false);
    EXPECT_EQ(clock.horizon(c.mask), clock.next_event()) << c.what << ", narrowing off: the next event";
  }
  // Off when scheduled: the event reaches everything even once narrowing is on again.
  Clock clock;
  clock.set_narrowing(false);
  clock.schedule_at(us(1), [] {}, Clock::Narrow{kB, us(50), 0});
  clock.set_narrowing(true);
  EXPECT_EQ(clock.horizon(kA), us(1));
}

// An event scheduled while a narrow one runs must keep that one's promise: what reaches beyond
// it comes no sooner than its lead allows, and what stays within it promises as much.
TEST(ClockReach, AnEventThatBreaksTheLeadOfTheOneSchedulingItIsCounted) {
  struct Case {
    const char* what;
    Picos delay;
    std::optional<Clock::Narrow> next;
    uint64_t broken;
  };
  const Case cases[] = {
      {"beyond the reach, at the lead", us(2), std::nullopt, 0},
      {"beyond the reach, after the lead", us(5), std::nullopt, 0},
      {"beyond the reach, before the lead", us(1), std::nullopt, 1},
      {"beyond the reach though narrow, before the lead", us(1), Clock::Narrow{kA, us(10), 0}, 1},
      {"within the reach, soon, promising as much", ns(10), Clock::Narrow{kB, us(2), 0}, 0},
      {"within the reach, promising less", ns(10), Clock::Narrow{kB, us(1), 0}, 1},
  };
  for (const Case& c : cases) {
    Clock clock;
    clock.schedule_at(us(1), [&] {
      if (c.next) clock.schedule_in(c.delay, [] {}, *c.next);
      else clock.schedule_in(c.delay, [] {});
    }, Clock::Narrow{kB, us(2), 0});
    clock.advance_to(us(20));
    EXPECT_EQ(clock.broken_promises(), c.broken) << c.what;
  }
}

// A chain of narrow events that keep their promises never lets an event reaching the mask run
// before a horizon worked out earlier, however the chain goes on.
TEST(ClockReach, AHorizonHoldsWhileTheEventsBeforeItScheduleMore) {
  Clock clock;
  const Picos step = ns(700), lead = ns(2000);
  std::vector<Picos> reaching;  // when events that change block A ran
  int edges = 0;
  std::function<void()> edge = [&] {
    // Every fourth edge is followed by one that changes block A (a byte's end), a lead later.
    if (++edges % 4 == 0) {
      clock.schedule_in(lead, [&] {
        reaching.push_back(clock.now());
        clock.schedule_in(step, edge, Clock::Narrow{kB, lead, 0});
      });
    } else {
      clock.schedule_in(step, edge, Clock::Narrow{kB, lead, 0});
    }
  };
  clock.schedule_in(step, edge, Clock::Narrow{kB, lead, 0});
  for (int i = 0; i < 200; ++i) {
    const Picos horizon = *clock.horizon(kA);
    const size_t before = reaching.size();
    EXPECT_GT(horizon, clock.now());
    clock.advance_to(horizon - 1);
    EXPECT_EQ(reaching.size(), before) << "an event reaching A ran before the horizon " << horizon;
    clock.advance_to(horizon);
  }
  EXPECT_GT(reaching.size(), 10u);
  EXPECT_EQ(clock.broken_promises(), 0u);
  // The events before each horizon ran, and told what they reached.
  Clock quiet;
  quiet.schedule_at(us(1), [] {}, Clock::Narrow{kB, Clock::kNoLead, 0});
  quiet.schedule_at(us(2), [] {}, Clock::Narrow{kC, Clock::kNoLead, 0});
  quiet.advance_to(us(3));
  EXPECT_EQ(quiet.take_ran_reach(), kB | kC);
  EXPECT_EQ(quiet.take_ran_reach(), 0u);
  quiet.schedule_at(us(4), [] {});
  quiet.advance_to(us(5));
  EXPECT_EQ(quiet.take_ran_reach(), kReachEverything);
}

// A write to a block a declaration rests on makes the event reach everything; others keep theirs.
TEST(ClockReach, AWriteToItsGroundsWidensAnEvent) {
  Clock clock;
  clock.schedule_at(us(1), [] {}, Clock::Narrow{kB, Clock::kNoLead, kA});
  clock.schedule_at(us(2), [] {}, Clock::Narrow{kB, Clock::kNoLead, kC});
  EXPECT_EQ(clock.horizon(kA), Clock::kNoLead);
  clock.written(kB);  // the block it changes, not one it rests on
  EXPECT_EQ(clock.horizon(kA), Clock::kNoLead);
  clock.written(kA);
  EXPECT_EQ(clock.horizon(kA), us(1));
  clock.advance_to(us(1));
  EXPECT_EQ(clock.horizon(kA), Clock::kNoLead);  // the other one kept its declaration
  clock.widen_all();
  EXPECT_EQ(clock.horizon(kA), us(2));
}

}  // namespace
}  // namespace sim
