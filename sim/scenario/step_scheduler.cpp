#include "step_scheduler.h"

#include <limits>

namespace sim::scenario {

StepScheduler::StepScheduler(Clock& clock, const Scenario& scenario, Apply apply)
    : clock_(clock), apply_(std::move(apply)) {
  steps_.reserve(scenario.steps.size());
  for (const auto& step : scenario.steps) {
    State state{&step, std::nullopt};
    if (const auto* at = std::get_if<AtTime>(&step.when)) state.due = at->t;
    steps_.push_back(state);
  }
  // A first step timed after "the previous one" counts from reset.
  if (!steps_.empty())
    if (const auto* after = std::get_if<AfterPrevious>(&steps_[0].step->when)) steps_[0].due = after->delay;
}

StepScheduler::~StepScheduler() {
  if (armed_) clock_.cancel(*armed_);
}

void StepScheduler::start() { apply_due(); }

void StepScheduler::report_read(uint64_t n) {
  bool any = false;
  for (auto& state : steps_) {
    const auto* read = std::get_if<AfterRead>(&state.step->when);
    if (read && read->n == n && !state.applied) {
      state.due = clock_.now();
      any = true;
    }
  }
  if (any) apply_due();
}

const Step* StepScheduler::first_pending() const {
  for (const auto& state : steps_)
    if (!state.applied) return state.step;
  return nullptr;
}

bool StepScheduler::waiting_on_reads() const {
  if (done()) return false;
  for (const auto& state : steps_)
    if (!state.applied && state.due) return false;
  return true;
}

void StepScheduler::apply_due() {
  if (applying_) return;  // a step's action reported a read: the loop below picks it up
  applying_ = true;
  const Picos now = clock_.now();
  for (;;) {
    // The earliest step in file order that is due; applying it may make its successor due now.
    State* next = nullptr;
    for (auto& state : steps_) {
      if (!state.applied && state.due && *state.due <= now) {
        next = &state;
        break;
      }
    }
    if (!next) break;
    next->applied = true;
    ++applied_count_;
    last_applied_ = now;
    const size_t index = static_cast<size_t>(next - steps_.data());
    if (index + 1 < steps_.size())
      if (const auto* after = std::get_if<AfterPrevious>(&steps_[index + 1].step->when))
        steps_[index + 1].due = now + after->delay;
    apply_(*next->step);
  }
  applying_ = false;
  arm();
}

void StepScheduler::arm() {
  if (armed_) clock_.cancel(*armed_);
  armed_.reset();
  Picos earliest = std::numeric_limits<Picos>::max();
  for (const auto& state : steps_)
    if (!state.applied && state.due && *state.due < earliest) earliest = *state.due;
  if (earliest == std::numeric_limits<Picos>::max()) return;
  armed_ = clock_.schedule_at(earliest, [this] {
    armed_.reset();
    apply_due();
  });
}

}  // namespace sim::scenario
