#include "step_scheduler.h"

#include <algorithm>

namespace sim::scenario {

StepScheduler::StepScheduler(Clock& clock, const Scenario& scenario, Apply apply)
    : clock_(clock), apply_(std::move(apply)) {
  steps_.reserve(scenario.steps.size());
  for (const auto& step : scenario.steps) steps_.push_back(State{&step});
  for (size_t i = 0; i < steps_.size(); ++i) {
    const When& when = steps_[i].step->when;
    if (const auto* at = std::get_if<AtTime>(&when)) make_due(i, at->t);
    if (const auto* read = std::get_if<AfterRead>(&when)) by_read_.emplace(read->n, i);
  }
  // A first step timed after "the previous one" counts from reset.
  if (!steps_.empty())
    if (const auto* after = std::get_if<AfterPrevious>(&steps_[0].step->when)) make_due(0, after->delay);
}

StepScheduler::~StepScheduler() {
  if (armed_) clock_.cancel(*armed_);
}

void StepScheduler::start() { apply_due(); }

void StepScheduler::halt() {
  halted_ = true;
  if (armed_) clock_.cancel(*armed_);
  armed_.reset();
}

void StepScheduler::make_due(size_t index, Picos t) {
  due_.push_back({t, index});
  std::push_heap(due_.begin(), due_.end(), std::greater<>{});
}

void StepScheduler::report_read(uint64_t n) {
  const auto [first, last] = by_read_.equal_range(n);
  if (first == last) return;
  for (auto it = first; it != last; ++it) make_due(it->second, clock_.now());
  by_read_.erase(first, last);
  apply_due();
}

const Step* StepScheduler::first_pending() const {
  for (size_t i = first_pending_; i < steps_.size(); ++i)
    if (!steps_[i].applied) return steps_[i].step;
  return nullptr;
}

void StepScheduler::apply_due() {
  if (applying_) return;  // a step's action reported a read: the loop below picks it up
  applying_ = true;
  const Picos now = clock_.now();
  // Every known time lies at or after now (the clock is armed for the earliest), so the heap's
  // top is the earliest due step in file order; applying it may make its successor due now.
  while (!halted_ && !due_.empty() && due_.front().t <= now) {
    std::pop_heap(due_.begin(), due_.end(), std::greater<>{});
    const size_t index = due_.back().index;
    due_.pop_back();
    State& state = steps_[index];
    state.applied = true;
    ++applied_count_;
    last_applied_ = now;
    while (first_pending_ < steps_.size() && steps_[first_pending_].applied) ++first_pending_;
    if (index + 1 < steps_.size())
      if (const auto* after = std::get_if<AfterPrevious>(&steps_[index + 1].step->when))
        make_due(index + 1, now + after->delay);
    apply_(*state.step);
  }
  applying_ = false;
  arm();
}

void StepScheduler::arm() {
  if (halted_ || due_.empty()) {
    if (armed_) clock_.cancel(*armed_);
    armed_.reset();
    return;
  }
  const Picos earliest = due_.front().t;
  if (armed_ && armed_at_ == earliest) return;
  if (armed_) clock_.cancel(*armed_);
  armed_at_ = earliest;
  armed_ = clock_.schedule_at(earliest, [this] {
    armed_.reset();
    apply_due();
  });
}

}  // namespace sim::scenario
