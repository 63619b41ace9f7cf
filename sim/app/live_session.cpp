#include "live_session.h"

#include <thread>

namespace sim::app {

using namespace sim::scenario;

LiveSession::LiveSession(ArmBoard& board, Executor& executor, CommandQueue& commands, Config config)
    : board_(board), runner_(board, executor), commands_(commands), config_(std::move(config)) {
  runner_.on_event([this](const Event& e) {
    if (const auto* change = std::get_if<LcdEvent>(&e)) lcd_.change(change->t, change->rows);
    // A reset asked for between slices takes effect where the core next stops: the recording
    // says where it did, which is where a replay's step makes it happen.
    if (const auto* reset = std::get_if<ResetEvent>(&e)) record(reset->t, Reset{});
  });
  runner_.on_step([this](const Step& step) {
    if (!std::holds_alternative<Reset>(step.action)) record(board_.clock().now(), step.action);
  });
}

void LiveSession::record(Picos t, const Action& action) {
  if (!recorder_) return;
  recorder_->record(t, action);
  if (recording_ok_ && !recorder_->ok()) recording_ok_ = false;
  if (recording_listener_) recording_listener_(*recorder_);
}

LiveOutcome LiveSession::run(const Scenario& scenario) {
  std::vector<std::string> board;
  for (const auto& step : scenario.steps)
    if (const auto* b = std::get_if<BoardSetting>(&step.action)) board.push_back(b->key_value);
  board.insert(board.end(), config_.board.begin(), config_.board.end());
  recorder_.emplace(board, scenario.steps.empty() ? "a live session" : "a live session on " + scenario.source);
  if (record_path_ && !recorder_->write_to(*record_path_)) recording_ok_ = false;
  if (recording_listener_) recording_listener_(*recorder_);

  outcome_ = LiveOutcome{};
  scenario_name_ = scenario.steps.empty() ? "" : scenario.source;
  ended_.clear();
  running_ = true;
  pacer_.emplace(board_.clock().now(), config_.speed);
  last_publish_ = std::chrono::steady_clock::now() - config_.publish_every;

  RunOptions options;
  options.until_stopped = true;
  options.bus_events = config_.bus_events;
  options.board = config_.board;
  options.keep_events = false;
  options.slice = kSlice;
  options.between_slices = [this] { between_slices(); };
  outcome_.trace = runner_.run(scenario, options);
  if (stop_event_) board_.clock().cancel(*stop_event_);
  stop_event_.reset();

  running_ = false;
  if (const FaultEvent* f = outcome_.trace.fault())
    ended_ = "the firmware faulted: " + f->exception;
  else if (outcome_.next == LiveOutcome::Next::wait)
    ended_ = "the run has ended";
  for (const auto& e : outcome_.trace.events)
    if (const auto* error = std::get_if<ErrorEvent>(&e)) ended_ = error->message;
  publish(true);
  return std::move(outcome_);
}

void LiveSession::between_slices() {
  const Picos now = board_.clock().now();
  rate_.sample(now, board_.nunchuk().report_reads());
  if (slice_listener_) slice_listener_(now);
  for (auto& command : commands_.take()) handle(command);
  while (config_.paused && outcome_.next == LiveOutcome::Next::wait && running_) {
    publish(false);
    for (auto& command : commands_.take(config_.publish_every)) handle(command);
    if (!config_.paused) pacer_->restart(board_.clock().now());
  }
  publish(false);
  pacer_->wait_for(now);
}

void LiveSession::handle(Command& command) {
  const Picos now = board_.clock().now();
  auto end_run = [&](LiveOutcome::Next next) {
    outcome_.next = next;
    runner_.stop();
  };
  if (auto* action = std::get_if<Action>(&command)) {
    if (std::holds_alternative<End>(*action)) return stop_soon(LiveOutcome::Next::wait);
    runner_.apply(*action);
    if (!std::holds_alternative<Reset>(*action)) record(now, *action);
  } else if (const auto* speed = std::get_if<SetSpeed>(&command)) {
    config_.speed = speed->factor;
    pacer_->set(now, speed->factor);
  } else if (const auto* pause = std::get_if<SetPaused>(&command)) {
    config_.paused = pause->paused;
    pacer_->restart(now);
  } else if (auto* play = std::get_if<PlayScenario>(&command)) {
    outcome_.scenario = std::move(play->scenario);
    end_run(LiveOutcome::Next::scenario);
  } else if (std::holds_alternative<Restart>(command)) {
    end_run(LiveOutcome::Next::restart);
  } else if (std::holds_alternative<StopRun>(command)) {
    stop_soon(LiveOutcome::Next::wait);
  } else if (std::holds_alternative<Quit>(command)) {
    stop_soon(LiveOutcome::Next::quit);
  }
}

void LiveSession::stop_soon(LiveOutcome::Next next) {
  if (stop_event_) return;
  config_.paused = false;
  stop_event_ = board_.clock().schedule_in(kStopDelay, [this, next] {
    stop_event_.reset();
    record(board_.clock().now(), End{});
    outcome_.next = next;
    runner_.stop();
  });
}

LiveState LiveSession::state() const {
  LiveState s;
  s.t = board_.clock().now();
  s.lcd = lcd_.at(s.t);
  for (size_t i = 0; i < ArmBoard::kServos; ++i) {
    const Servo& servo = board_.servo(i);
    s.pulses.push_back({kServoWiring[i].pin, servo.pulse_us(), to_string(servo.line_state())});
  }
  s.nunchuk = board_.nunchuk().state();
  s.plugged = board_.nunchuk().plugged();
  s.loop_hz = rate_.hz();
  s.speed = config_.speed;
  s.measured_speed = pacer_ ? pacer_->measured(s.t) : 0;
  s.paused = config_.paused;
  s.running = running_;
  s.scenario = scenario_name_;
  s.ended = ended_;
  return s;
}

void LiveSession::publish(bool force) {
  if (!state_listener_) return;
  const auto wall = std::chrono::steady_clock::now();
  if (!force && wall - last_publish_ < config_.publish_every) return;
  last_publish_ = wall;
  state_listener_(state());
}

}  // namespace sim::app
