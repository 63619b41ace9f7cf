#include "runner.h"

#include <algorithm>
#include <stdexcept>

#include "emulator_executor.h"
#include "step_scheduler.h"

namespace sim::scenario {
namespace {

// Without a time limit the run pauses this often anyway, so that no target lies far ahead.
constexpr Picos kDefaultSlice = ms(1000);

struct Applier {
  ScenarioRunner& runner;
  Nunchuk& nunchuk;
  std::function<void(const std::string&)> snapshot;

  void operator()(const Report& a) const { nunchuk.set_report(a.bytes); }
  void operator()(const Stick& a) const { nunchuk.set_stick(a.x, a.y); }
  void operator()(const Accel& a) const { nunchuk.set_accel(a.x, a.y, a.z); }
  void operator()(const Buttons& a) const { nunchuk.set_buttons(a.c, a.z); }
  void operator()(const Unplug&) const { nunchuk.unplug(); }
  void operator()(const Plug&) const { nunchuk.plug(); }
  void operator()(const Snapshot& a) const { snapshot(a.label); }
  void operator()(const End&) const { runner.stop(); }
  // Applied before the run started.
  void operator()(const BoardSetting&) const {}
  void operator()(const Reset&) const { request_reset(); }
  std::function<void()> request_reset;
};

I2cEvent bus_event(const sim::I2cEvent& e) {
  I2cEvent out{e.when, ArmBoard::kNunchukBus, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  switch (e.kind) {
    case sim::I2cEvent::Kind::kStart:
      out.kind = e.repeated ? "restart" : "start";
      break;
    case sim::I2cEvent::Kind::kAddress:
      out.kind = "address";
      out.address = e.value;
      out.read = e.read;
      out.ack = e.ack;
      break;
    case sim::I2cEvent::Kind::kByte:
      out.kind = "byte";
      out.byte = e.value;
      out.read = e.read;
      out.ack = e.ack;
      break;
    case sim::I2cEvent::Kind::kStop:
      out.kind = "stop";
      break;
  }
  return out;
}

}  // namespace

ScenarioRunner::ScenarioRunner(ArmBoard& board, Executor& executor) : board_(board), executor_(executor) {
  watch_board();
}

ScenarioRunner::ScenarioRunner(ArmBoard& board, Emulator& emulator)
    : board_(board), own_executor_(std::make_unique<EmulatorExecutor>(emulator)), executor_(*own_executor_) {
  watch_board();
}

void ScenarioRunner::watch_board() {
  board_.lcd().on_change([this] {
    const Hd44780::Glass& glass = board_.lcd().glass();
    if (glass == last_glass_) return;
    last_glass_ = glass;
    emit(LcdEvent{board_.clock().now(), Hd44780Controller::as_rows(glass)});
  });
  for (size_t i = 0; i < ArmBoard::kServos; ++i) {
    board_.servo(i).on_pulse_change([this, i](double us) {
      if (us == last_us_[i]) return;
      last_us_[i] = us;
      // The angle the pulse commands, as the servo reads it; a lost signal commands nothing.
      const double deg = us > 0 ? (us - Servo::kZeroDegreeUs) / Servo::kUsPerDegree : 0.0;
      emit(PulseEvent{board_.clock().now(), kServoWiring[i].pin, kServoWiring[i].joint, us, deg,
                      to_string(board_.servo(i).line_state())});
    });
  }
  board_.nunchuk().on_report_read([this](uint64_t n) {
    if (on_read_) on_read_(n);
  });
  board_.nunchuk_bus().add_observer([this](const sim::I2cEvent& e) {
    if (bus_events_) emit(bus_event(e));
  });
}

LcdRows ScenarioRunner::lcd_rows() {
  const auto rows = board_.lcd().rows();
  return {rows[0], rows[1]};
}

std::vector<PinPulse> ScenarioRunner::pulses() {
  std::vector<PinPulse> out;
  for (size_t i = 0; i < ArmBoard::kServos; ++i) {
    const Servo& servo = board_.servo(i);
    out.push_back({kServoWiring[i].pin, servo.pulse_us(), to_string(servo.line_state())});
  }
  return out;
}

void ScenarioRunner::emit(Event event) {
  for (auto& listener : listeners_) listener(event);
  if (!trace_) return;
  if (keep_events_ || std::holds_alternative<FaultEvent>(event) || std::holds_alternative<ErrorEvent>(event) ||
      std::holds_alternative<EndEvent>(event))
    trace_->events.push_back(std::move(event));
}

void ScenarioRunner::snapshot(const std::string& label) {
  emit(SnapshotEvent{board_.clock().now(), label, lcd_rows(), pulses()});
}

void ScenarioRunner::apply(const Action& action) {
  std::visit(Applier{*this, board_.nunchuk(), [this](const std::string& label) { snapshot(label); },
                     [this] { request_reset(); }},
             action);
}

// The reset takes effect where the core stops, at the end of the instruction block it was in:
// the models are reset there and the core starts again from the reset vector.
void ScenarioRunner::request_reset() {
  reset_pending_ = true;
  executor_.request_stop();
}

void ScenarioRunner::reset_mcu() {
  reset_pending_ = false;
  board_.reset_mcu();
  executor_.reset();
  emit(ResetEvent{board_.clock().now()});
}

void ScenarioRunner::configure_board(const Scenario& scenario, const RunOptions& options) {
  BoardSettings settings = board_.settings();
  std::vector<std::string> given;
  for (const auto& step : scenario.steps)
    if (const auto* b = std::get_if<BoardSetting>(&step.action)) given.push_back(b->key_value);
  given.insert(given.end(), options.board.begin(), options.board.end());
  for (const auto& key_value : given)
    if (auto problem = settings.apply(key_value)) throw std::invalid_argument(*problem);
  if (!(settings == board_.settings())) board_.configure(settings);
  emit(BoardEvent{board_.clock().now(), board_.settings().describe()});
}

void ScenarioRunner::stop() {
  if (!stop_) stopped_at_ = {board_.clock().now(), board_.clock().cycles()};
  stop_ = true;
  if (scheduler_) scheduler_->halt();
  executor_.request_stop();
}

Trace ScenarioRunner::run(const Scenario& scenario, const RunOptions& options) {
  Clock& clock = board_.clock();
  Trace trace;
  trace_ = &trace;
  bus_events_ = options.bus_events;
  keep_events_ = options.keep_events;
  stop_ = false;
  reset_pending_ = false;
  stopped_at_.reset();
  configure_board(scenario, options);
  last_glass_ = board_.lcd().glass();
  for (size_t i = 0; i < ArmBoard::kServos; ++i) last_us_[i] = board_.servo(i).pulse_us();
  const auto wall_start = std::chrono::steady_clock::now();

  const bool has_end = std::any_of(scenario.steps.begin(), scenario.steps.end(),
                                   [](const Step& s) { return std::holds_alternative<End>(s.action); });
  // Ends the run 1 s after the last step, or with an error when only report reads that never
  // come are left to wait for; re-armed each time a step applies.
  std::optional<Clock::EventId> watchdog;
  StepScheduler* scheduler_ptr = nullptr;
  auto arm_watchdog = [&] {
    if (watchdog) clock.cancel(*watchdog);
    watchdog.reset();
    if (options.until) return;
    const StepScheduler& s = *scheduler_ptr;
    if (s.done() && !has_end && !options.until_stopped) {
      watchdog = clock.schedule_in(kTail, [this, &watchdog] {
        watchdog.reset();
        stop();
      });
    } else if (s.waiting_on_reads()) {
      watchdog = clock.schedule_in(options.read_wait_limit, [this, &watchdog, &s, &scenario] {
        watchdog.reset();
        const Step* step = s.first_pending();
        emit(ErrorEvent{board_.clock().now(),
                        scenario.source + ":" + std::to_string(step->line) + ": the run waited " +
                            format_ms(board_.clock().now() - s.last_applied().value_or(0)) +
                            " ms for this step, but the Nunchuk answered only " +
                            std::to_string(board_.nunchuk().report_reads()) + " report reads"});
        stop();
      });
    }
  };
  StepScheduler scheduler(clock, scenario, [&](const Step& step) {
    for (auto& listener : step_listeners_) listener(step);
    apply(step.action);
    arm_watchdog();
  });
  scheduler_ptr = &scheduler;
  scheduler_ = &scheduler;
  on_read_ = [&scheduler](uint64_t n) { scheduler.report_read(n); };
  scheduler.start();
  arm_watchdog();

  const Picos slice = options.slice ? options.slice : kDefaultSlice;
  while (!stop_) {
    Picos target = clock.now() + slice;
    if (options.until) target = std::min(target, *options.until);
    const StopReason reason = executor_.run_until(target);
    if (reason == StopReason::kFault) {
      if (auto fault = executor_.fault()) emit(*fault);
      break;
    }
    if (reset_pending_ && !stop_) {
      reset_mcu();
      continue;
    }
    if (stop_ || reason == StopReason::kExited) break;
    if (options.between_slices) options.between_slices();
    if (options.until && clock.now() >= *options.until) break;
  }
  if (watchdog) clock.cancel(*watchdog);
  on_read_ = nullptr;
  scheduler_ = nullptr;

  for (const auto& finding : board_.chip().diagnostics().findings())
    emit(DiagnosticEvent{finding.when, finding.source, finding.message});
  const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const auto [end_t, end_cycles] = stopped_at_.value_or(std::make_pair(clock.now(), clock.cycles()));
  emit(EndEvent{end_t, end_cycles, wall_s});
  trace_ = nullptr;
  return trace;
}

}  // namespace sim::scenario
