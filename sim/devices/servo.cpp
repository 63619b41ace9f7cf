#include "servo.h"

#include <cmath>
#include <optional>

namespace sim {

const char* to_string(LineState state) {
  switch (state) {
    case LineState::kFloating: return "floating";
    case LineState::kLow: return "low";
    case LineState::kHigh: return "high";
    case LineState::kPulsing: return "pulsing";
  }
  return "";
}

struct Servo::State {
  Clock& clock;
  const Signal& line;
  std::optional<Picos> rise;       // start of the current frame
  std::optional<Picos> last_high;  // high time of the latest pulse
  Picos period = 0;
  double pulse_us = 0.0;
  uint64_t frames = 0;
  std::optional<Clock::EventId> loss;
  std::vector<std::function<void(double)>> pulse_listeners;
  std::vector<std::function<void(const ServoFrame&)>> frame_listeners;

  State(Clock& c, const Signal& l) : clock(c), line(l) {}

  void set_pulse(double us) {
    if (std::fabs(us - pulse_us) < kResolutionUs) return;
    pulse_us = us;
    for (auto& listener : pulse_listeners) listener(us);
  }

  void arm_loss_timer(const std::weak_ptr<State>& self) {
    if (loss) clock.cancel(*loss);
    // The servo is outside the chip: losing the signal changes nothing the core can read.
    loss = clock.schedule_in(kSignalLossTimeout, [self] {
      if (auto s = self.lock()) {
        s->loss.reset();  // this very event: nothing left to cancel
        s->signal_lost();
      }
    }, Clock::Narrow{0, Clock::kNoLead, 0});
  }

  void signal_lost() {
    if (loss) clock.cancel(*loss);
    loss.reset();
    rise.reset();
    last_high.reset();
    period = 0;
    set_pulse(0.0);
  }

  void edge(bool level, const std::weak_ptr<State>& self) {
    if (line.floating()) return;  // a level no driver holds is no edge
    const Picos now = clock.now();
    if (level) {
      if (rise && last_high) {
        period = now - *rise;
        ++frames;
        const ServoFrame frame{*rise, to_us(*last_high), to_us(period)};
        for (auto& listener : frame_listeners) listener(frame);
      }
      rise = now;
    } else if (rise) {
      last_high = now - *rise;
      set_pulse(to_us(*last_high));
    }
    arm_loss_timer(self);
  }
};

Servo::Servo(Clock& clock, Signal& line) : state_(std::make_shared<State>(clock, line)) {
  std::weak_ptr<State> self = state_;
  line.subscribe([self](bool level) {
    if (auto s = self.lock()) s->edge(level, self);
  });
  // A line that floats carries no pulse from that instant; once driven again, pulses are
  // measured afresh from the next rising edge.
  line.on_floating_change([self](bool floating) {
    if (auto s = self.lock(); s && floating) s->signal_lost();
  });
  // A line already high when the servo is plugged in gives no measurement until it falls
  // and rises again.
}

double Servo::pulse_us() const { return state_->pulse_us; }
double Servo::period_us() const { return to_us(state_->period); }
double Servo::frequency_hz() const { return state_->period ? 1e12 / static_cast<double>(state_->period) : 0.0; }
bool Servo::has_pulse() const { return state_->pulse_us > 0.0; }
double Servo::degrees() const {
  return has_pulse() ? (state_->pulse_us - kZeroDegreeUs) / kUsPerDegree : 0.0;
}
uint64_t Servo::frames() const { return state_->frames; }
LineState Servo::line_state() const {
  if (has_pulse()) return LineState::kPulsing;
  if (state_->line.floating()) return LineState::kFloating;
  return state_->line.level() ? LineState::kHigh : LineState::kLow;
}

void Servo::on_pulse_change(std::function<void(double us)> listener) {
  state_->pulse_listeners.push_back(std::move(listener));
}
void Servo::on_frame(std::function<void(const ServoFrame&)> listener) {
  state_->frame_listeners.push_back(std::move(listener));
}

}  // namespace sim
