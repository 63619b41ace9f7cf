// When steps apply: exact virtual times, chains of relative times, report reads, file order.
#include <gtest/gtest.h>

#include "scenario/step_scheduler.h"

namespace sim::scenario {
namespace {

struct Applied {
  int line;
  Picos t;
  bool operator==(const Applied&) const = default;
};

class SchedulerFixture : public testing::Test {
 protected:
  void load(const char* text) {
    scenario_ = parse_scenario(text, "t.scn");
    scheduler_ = std::make_unique<StepScheduler>(clock_, scenario_, [this](const Step& step) {
      applied_.push_back({step.line, clock_.now()});
    });
    scheduler_->start();
  }

  Clock clock_;
  Scenario scenario_;
  std::unique_ptr<StepScheduler> scheduler_;
  std::vector<Applied> applied_;
};

TEST_F(SchedulerFixture, TimedStepsApplyAtTheirExactTimeInFileOrder) {
  load("0 stick 1 1\n"
       "250ms stick 2 2\n"
       "100ms stick 3 3\n"  // out of order in the file: applies by its time
       "250ms stick 4 4\n"
       "0 stick 5 5\n");
  // Steps at reset apply before the firmware runs a single cycle.
  EXPECT_EQ(applied_, (std::vector<Applied>{{1, 0}, {5, 0}}));
  clock_.advance_to(ms(100) - 1);
  EXPECT_EQ(applied_.size(), 2u);
  clock_.advance_cycles(16'000'000);  // 1 s at 16 MHz, passing through both times
  EXPECT_EQ(applied_, (std::vector<Applied>{{1, 0}, {5, 0}, {3, ms(100)}, {2, ms(250)}, {4, ms(250)}}));
  EXPECT_TRUE(scheduler_->done());
  EXPECT_EQ(scheduler_->last_applied(), ms(250));
}

TEST_F(SchedulerFixture, RelativeStepsCountFromThePreviousStep) {
  load("+100ms stick 1 1\n"  // first step: from reset
       "+50ms stick 2 2\n"
       "+0 stick 3 3\n"
       "1s stick 4 4\n"
       "+1.5s end\n");
  clock_.advance_to(ms(10'000));
  EXPECT_EQ(applied_, (std::vector<Applied>{{1, ms(100)}, {2, ms(150)}, {3, ms(150)}, {4, ms(1000)}, {5, ms(2500)}}));
}

TEST_F(SchedulerFixture, ReadStepsApplyJustAfterTheirReadAndChainOn) {
  load("read 2 buttons c z\n"
       "+2ms buttons none\n"
       "read 2 snapshot second\n"
       "read 5 end\n");
  clock_.advance_to(ms(50));
  scheduler_->report_read(1);
  EXPECT_TRUE(applied_.empty());
  clock_.advance_to(ms(100));
  scheduler_->report_read(2);
  EXPECT_EQ(applied_, (std::vector<Applied>{{1, ms(100)}, {3, ms(100)}}));
  clock_.advance_to(ms(101));
  EXPECT_EQ(applied_.size(), 2u);
  clock_.advance_to(ms(103));
  EXPECT_EQ(applied_.back(), (Applied{2, ms(102)}));
  EXPECT_FALSE(scheduler_->done());
  EXPECT_EQ(scheduler_->first_pending()->line, 4);
  for (uint64_t n = 3; n <= 5; ++n) scheduler_->report_read(n);
  EXPECT_EQ(applied_.back(), (Applied{4, ms(103)}));
  EXPECT_TRUE(scheduler_->done());
  EXPECT_EQ(scheduler_->first_pending(), nullptr);
}

TEST_F(SchedulerFixture, ARelativeStepWaitsForAReadStepBeforeIt) {
  load("read 3 unplug\n"
       "+1s plug\n");
  EXPECT_TRUE(scheduler_->waiting_on_reads());
  clock_.advance_to(ms(5000));
  EXPECT_TRUE(applied_.empty());  // the read never came, so neither did the step after it
  scheduler_->report_read(3);
  EXPECT_FALSE(scheduler_->waiting_on_reads());  // the next step has its time now
  clock_.advance_to(ms(7000));
  EXPECT_EQ(applied_, (std::vector<Applied>{{1, ms(5000)}, {2, ms(6000)}}));
}

TEST_F(SchedulerFixture, AStepChainedToAnEarlierMomentStillKeepsFileOrder) {
  // Line 2 becomes due at 100 ms only when line 1 applies; line 3 was due there from the start.
  load("100ms stick 1 1\n"
       "+0 stick 2 2\n"
       "100ms stick 3 3\n");
  clock_.advance_to(ms(200));
  EXPECT_EQ(applied_, (std::vector<Applied>{{1, ms(100)}, {2, ms(100)}, {3, ms(100)}}));
}

TEST_F(SchedulerFixture, DestroyingTheSchedulerCancelsItsClockEvent) {
  load("1s stick 1 1\n");
  scheduler_.reset();
  clock_.advance_to(ms(2000));
  EXPECT_TRUE(applied_.empty());
}

TEST_F(SchedulerFixture, NothingAppliesOnceHaltedNotEvenAStepDueAtTheSameMoment) {
  scenario_ = parse_scenario("1s end\n1s snapshot late\n+0 stick 1 1\n2s stick 2 2\n", "t.scn");
  scheduler_ = std::make_unique<StepScheduler>(clock_, scenario_, [this](const Step& step) {
    applied_.push_back({step.line, clock_.now()});
    if (std::holds_alternative<End>(step.action)) scheduler_->halt();
  });
  scheduler_->start();
  clock_.advance_to(ms(5000));
  EXPECT_EQ(applied_, (std::vector<Applied>{{1, ms(1000)}}));
  EXPECT_FALSE(scheduler_->done());
}

TEST_F(SchedulerFixture, AChainOfManyRelativeStepsKeepsItsExactTimes) {
  // A long recorded session: every step 1 ms after the one before, and reads among them.
  std::string text;
  constexpr int kSteps = 20'000;
  for (int i = 0; i < kSteps; ++i) text += "+1ms stick 1 1\n";
  text += "read 3 snapshot third\n";
  load(text.c_str());
  clock_.advance_to(ms(kSteps / 2) + 1);
  scheduler_->report_read(3);
  clock_.advance_to(ms(kSteps + 10));
  ASSERT_EQ(applied_.size(), static_cast<size_t>(kSteps) + 1);
  for (const auto& a : applied_) {
    if (a.line == kSteps + 1) EXPECT_EQ(a.t, ms(kSteps / 2) + 1);  // the read step, at its read
    else ASSERT_EQ(a.t, ms(static_cast<uint64_t>(a.line))) << a.line;
  }
  EXPECT_TRUE(scheduler_->done());
}

}  // namespace
}  // namespace sim::scenario
