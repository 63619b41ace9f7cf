// Software timers counted down by the 1 ms tick. The tests call SysTick_Handler themselves, one
// call per millisecond, so that tick k is the one that makes VORN_Time equal to k.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board/host_attachment.h"
#include "board/stm32f407.h"
#include "tick_log.h"
#include "tests/support/attached_board.h"
#include "vorn_stm32f4_delay.h"

namespace {

using timebase_test::TickLog;

size_t heap_in_use() { return mallinfo2().uordblks; }

void tick(uint32_t n = 1) {
  for (uint32_t i = 0; i < n; ++i) SysTick_Handler();
}

// Callback of the timers whose user pointer is an Expiries: notes the tick and runs the test's
// action inside the callback, as the tick's handler would.
struct Expiries {
  VORN_DELAY_Timer_t* timer = nullptr;
  std::vector<uint32_t> ticks;
  std::function<void(VORN_DELAY_Timer_t*, size_t)> in_callback;  // (own timer, expiry number)

  static void callback(void* user) {
    auto* self = static_cast<Expiries*>(user);
    self->ticks.push_back(static_cast<uint32_t>(VORN_Time));
    if (self->in_callback) self->in_callback(self->timer, self->ticks.size());
  }
};

// A callback that leaves its trace in the tick log, with the pointer it was given.
void log_callback(void* user) { TickLog::note("timer", user); }

class SoftwareTimers : public ::testing::Test, protected test_support::AttachedBoard {
 protected:
  TickLog log;
};

// ---------------------------------------------------------------------------------------------
// One timer through a run of ticks, with actions from thread mode between ticks and from its
// own callback.

using Action = std::function<void(VORN_DELAY_Timer_t*)>;
struct Step {
  uint32_t after_tick;
  Action act;
};
struct CountdownCase {
  const char* name;
  uint32_t reload;
  uint8_t auto_reload;
  uint8_t start;
  std::vector<Step> steps;  // thread-mode actions, each after the tick it names
  std::function<void(VORN_DELAY_Timer_t*, size_t)> in_callback;
  uint32_t ticks;
  std::vector<uint32_t> expiries;
  uint8_t enabled_after;
  uint32_t cnt_after;
};

const Action kStop = [](VORN_DELAY_Timer_t* t) { VORN_DELAY_TimerStop(t); };
const Action kStart = [](VORN_DELAY_Timer_t* t) { VORN_DELAY_TimerStart(t); };
const Action kReset = [](VORN_DELAY_Timer_t* t) { VORN_DELAY_TimerReset(t); };
Action reload_value(uint32_t v) {
  return [v](VORN_DELAY_Timer_t* t) { VORN_DELAY_TimerAutoReloadValue(t, v); };
}
Action auto_reload(uint8_t on) {
  return [on](VORN_DELAY_Timer_t* t) { VORN_DELAY_TimerAutoReload(t, on); };
}

const CountdownCase kCountdownCases[] = {
    {"AutoReloadExpiresEveryPeriod", 4, 1, 1, {}, {}, 13, {4, 8, 12}, 1, 3},
    {"OneShotReload3ExpiresOnceThenAgainThreeTicksAfterStart", 3, 0, 1, {{10, kStart}}, {}, 20, {3, 13}, 0, 3},
    {"ReloadZeroNeverExpiresEvenStartedOrReset", 0, 1, 1, {{5, kReset}, {6, kStop}, {7, kStart}}, {}, 60, {}, 1, 0},
    {"StoppedWithSevenLeftExpiresSevenTicksAfterStart", 10, 1, 1, {{3, kStop}, {30, kStart}}, {}, 45, {37}, 1, 2},
    {"NewReloadValueWithFourLeftTakesEffectAfterTheNextExpiry", 6, 1, 1, {{2, reload_value(10)}}, {}, 30,
     {6, 16, 26}, 1, 6},
    {"CreatedStoppedWaitsForStart", 5, 0, 0, {{20, kStart}}, {}, 30, {25}, 0, 5},
    {"ResetRestartsTheRemainingCount", 5, 1, 1, {{3, kReset}}, {}, 12, {8}, 1, 1},
    {"AutoReloadTurnedOffEndsAfterTheNextExpiry", 4, 1, 1, {{5, auto_reload(0)}}, {}, 20, {4, 8}, 0, 4},
    // The reload follows the callback, so a callback shapes its own next period.
    {"CallbackSetsTheLengthOfTheVeryNextPeriod", 3, 1, 1, {},
     [](VORN_DELAY_Timer_t* t, size_t n) { if (n == 1) VORN_DELAY_TimerAutoReloadValue(t, 5); }, 14, {3, 8, 13}, 1, 4},
    {"CallbackStopsItsOwnTimer", 2, 1, 1, {},
     [](VORN_DELAY_Timer_t* t, size_t n) { if (n == 2) VORN_DELAY_TimerStop(t); }, 20, {2, 4}, 0, 2},
    {"OneShotStartedAgainInItsCallbackStillStops", 2, 0, 1, {},
     [](VORN_DELAY_Timer_t* t, size_t) { VORN_DELAY_TimerStart(t); }, 20, {2}, 0, 2},
    {"OneShotThatTurnsOnAutoReloadInItsCallbackRunsOn", 2, 0, 1, {},
     [](VORN_DELAY_Timer_t* t, size_t) { VORN_DELAY_TimerStart(VORN_DELAY_TimerAutoReload(t, 1)); }, 7,
     {2, 4, 6}, 1, 1},
};

void PrintTo(const CountdownCase& c, std::ostream* os) { *os << c.name; }

class Countdown : public SoftwareTimers, public ::testing::WithParamInterface<CountdownCase> {};

TEST_P(Countdown, ExpiresOnTheTicksItShould) {
  const CountdownCase& c = GetParam();
  Expiries seen;
  seen.in_callback = c.in_callback;
  seen.timer = VORN_DELAY_TimerCreate(c.reload, c.auto_reload, c.start, &Expiries::callback, &seen);
  ASSERT_NE(seen.timer, nullptr);
  EXPECT_EQ(seen.timer->CNT, c.reload);

  for (uint32_t k = 1; k <= c.ticks; ++k) {
    tick();
    for (const Step& step : c.steps)
      if (step.after_tick == k) step.act(seen.timer);
  }
  EXPECT_EQ(seen.ticks, c.expiries);
  EXPECT_EQ(seen.timer->Enabled, c.enabled_after);
  EXPECT_EQ(seen.timer->CNT, c.cnt_after);
}

INSTANTIATE_TEST_SUITE_P(Timers, Countdown, ::testing::ValuesIn(kCountdownCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------------
// The registry

TEST_F(SoftwareTimers, SixthTimerIsRefusedWithoutAllocatingAndAFreedSlotIsUsedAgain) {
  int marks[6];
  VORN_DELAY_Timer_t* timers[5];
  for (int i = 0; i < 5; ++i) {
    timers[i] = VORN_DELAY_TimerCreate(1, 1, 1, log_callback, &marks[i]);
    ASSERT_NE(timers[i], nullptr) << i;
  }
  const size_t heap = heap_in_use();
  EXPECT_EQ(VORN_DELAY_TimerCreate(1, 1, 1, log_callback, &marks[5]), nullptr);
  EXPECT_EQ(heap_in_use(), heap);

  tick();
  EXPECT_EQ(log.users("timer"), (std::vector<void*>{&marks[0], &marks[1], &marks[2], &marks[3], &marks[4]}));

  VORN_DELAY_TimerDelete(timers[0]);
  ASSERT_NE(VORN_DELAY_TimerCreate(1, 1, 1, log_callback, &marks[5]), nullptr);
  log.clear();
  tick();
  EXPECT_EQ(log.users("timer"), (std::vector<void*>{&marks[1], &marks[2], &marks[3], &marks[4], &marks[5]}));
}

TEST_F(SoftwareTimers, NullCallbackIsRefusedWithoutAllocating) {
  const size_t heap = heap_in_use();
  EXPECT_EQ(VORN_DELAY_TimerCreate(5, 1, 1, nullptr, nullptr), nullptr);
  EXPECT_EQ(heap_in_use(), heap);
  // It took no slot either: five timers still fit.
  for (int i = 0; i < 5; ++i) EXPECT_NE(VORN_DELAY_TimerCreate(5, 1, 1, log_callback, nullptr), nullptr) << i;
}

TEST_F(SoftwareTimers, TimersExpiringTogetherRunInCreationOrderEachWithItsOwnPointer) {
  int a = 0, b = 0;
  void* const odd = reinterpret_cast<void*>(uintptr_t{0x20001234});
  void* const users[] = {&a, nullptr, &b, odd};
  for (void* user : users) ASSERT_NE(VORN_DELAY_TimerCreate(3, 1, 1, log_callback, user), nullptr);

  tick(3);
  EXPECT_EQ(log.users("timer"), (std::vector<void*>{&a, nullptr, &b, odd}));
  EXPECT_EQ(log.times("timer"), (std::vector<uint32_t>{3, 3, 3, 3})) << "callbacks see VORN_Time already advanced";
}

TEST_F(SoftwareTimers, DeletingTheMiddleTimerKeepsTheOthersInOrder) {
  int a = 0, b = 0, c = 0, d = 0;
  VORN_DELAY_Timer_t* ta = VORN_DELAY_TimerCreate(1, 1, 1, log_callback, &a);
  VORN_DELAY_Timer_t* tb = VORN_DELAY_TimerCreate(1, 1, 1, log_callback, &b);
  VORN_DELAY_Timer_t* tc = VORN_DELAY_TimerCreate(1, 1, 1, log_callback, &c);
  ASSERT_TRUE(ta && tb && tc);

  VORN_DELAY_TimerDelete(tb);
  tick();
  EXPECT_EQ(log.users("timer"), (std::vector<void*>{&a, &c}));

  // Neither a record the registry never held nor the handle just deleted is touched or freed
  // (freeing either would abort the program).
  VORN_DELAY_Timer_t foreign{1, 1, 1, 1, log_callback, &d};
  VORN_DELAY_TimerDelete(&foreign);
  VORN_DELAY_TimerDelete(tb);
  log.clear();
  tick();
  EXPECT_EQ(log.users("timer"), (std::vector<void*>{&a, &c}));
  EXPECT_EQ(foreign.CNT, 1u);

  ASSERT_NE(VORN_DELAY_TimerCreate(1, 1, 1, log_callback, &d), nullptr);
  log.clear();
  tick();
  EXPECT_EQ(log.users("timer"), (std::vector<void*>{&a, &c, &d}));
}

// Records every change of PRIMASK the firmware makes.
class MaskRecordingAttachment : public sim::HostAttachment {
 public:
  using sim::HostAttachment::HostAttachment;
  void set_primask(uint32_t value) override {
    writes.push_back(value);
    sim::HostAttachment::set_primask(value);
  }
  std::vector<uint32_t> writes;
};

TEST(SoftwareTimerDeletion, MasksInterruptsAndLeavesTheMaskAsItFoundIt) {
  struct Case {
    uint32_t primask_on_entry;
    std::vector<uint32_t> expected_writes;
  };
  const Case cases[] = {{0u, {1u, 0u}}, {1u, {1u}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.primask_on_entry);
    sim::Stm32f407 board;
    MaskRecordingAttachment attachment{board};
    VORN_DELAY_Timer_t* t = VORN_DELAY_TimerCreate(2, 1, 1, log_callback, nullptr);
    ASSERT_NE(t, nullptr);
    attachment.sim::HostAttachment::set_primask(c.primask_on_entry);

    VORN_DELAY_Timer_t never_registered{};
    VORN_DELAY_TimerDelete(&never_registered);
    EXPECT_TRUE(attachment.writes.empty()) << "nothing to remove: the mask is not touched";

    VORN_DELAY_TimerDelete(t);
    EXPECT_EQ(attachment.writes, c.expected_writes);
    EXPECT_EQ(attachment.primask(), c.primask_on_entry);
  }
}

// A callback runs inside the countdown: the registry must not change under it.
class SoftwareTimersInCallback : public ::testing::Test, protected test_support::AttachedBoard {};

TEST_F(SoftwareTimersInCallback, CanNeitherCreateNorDeleteTimers) {
  Expiries other, meddler;
  std::vector<VORN_DELAY_Timer_t*> created_in_callback;
  // Room reserved up front, so that the heap shows only what the firmware allocates.
  other.ticks.reserve(16);
  meddler.ticks.reserve(16);
  created_in_callback.reserve(16);
  meddler.in_callback = [&](VORN_DELAY_Timer_t* self, size_t) {
    created_in_callback.push_back(VORN_DELAY_TimerCreate(1, 1, 1, &Expiries::callback, &other));
    VORN_DELAY_TimerDelete(other.timer);
    VORN_DELAY_TimerDelete(self);
  };
  meddler.timer = VORN_DELAY_TimerCreate(2, 1, 1, &Expiries::callback, &meddler);
  other.timer = VORN_DELAY_TimerCreate(1, 1, 1, &Expiries::callback, &other);
  ASSERT_TRUE(meddler.timer && other.timer);

  const size_t heap = heap_in_use();
  tick(6);
  EXPECT_EQ(heap_in_use(), heap);
  EXPECT_EQ(created_in_callback, (std::vector<VORN_DELAY_Timer_t*>{nullptr, nullptr, nullptr}));
  EXPECT_EQ(meddler.ticks, (std::vector<uint32_t>{2, 4, 6}));
  EXPECT_EQ(other.ticks, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6})) << "the other timer was not deleted";

  // Back in thread mode both work again.
  VORN_DELAY_TimerDelete(other.timer);
  Expiries late;
  late.timer = VORN_DELAY_TimerCreate(1, 1, 1, &Expiries::callback, &late);
  EXPECT_NE(late.timer, nullptr);
  tick(2);
  EXPECT_EQ(meddler.ticks.size(), 4u);
  EXPECT_EQ(other.ticks.size(), 6u);
  EXPECT_EQ(late.ticks, (std::vector<uint32_t>{7, 8}));
}

}  // namespace
